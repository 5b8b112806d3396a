/*
 * Describes the command line as a table of commands and arguments, and parses an argument list
 * against it with CLI11, giving either the matched values or a finished report. The table is built
 * once and then shared by the help pages, the usage lines and the parser, so a change there shows
 * in all three. Parsing mirrors the table as a tree of CLI11 apps, and a command's options are
 * registered when the command is entered. Callbacks check and store the values as they arrive, and
 * the first problem leaves the parse as a thrown report. What remains, such as leftovers, missing
 * arguments and defaults, is settled after CLI11 returns.
 */
#include "grammar.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>

#include "quor_core/ascii_text.hpp"

namespace vorn_qm::cli {

namespace {

// Sets no long name, and the user sees the argument by its id in capitals: "charge_manifest" is
// shown as <CHARGE_MANIFEST>.
ArgSpec positional(std::string id) {
    ArgSpec a;
    a.id = std::move(id);
    a.kind = ValueKind::Path;
    a.required = true;
    return a;
}

// The option's name is its id with dashes: "orca_2mkl_executable" is typed as
// --orca-2mkl-executable, while the id stays the key of the parsed value. The name must be taken
// before the id is moved away.
ArgSpec option(std::string id, ValueKind kind, std::optional<std::string> default_value = std::nullopt, bool required = false) {
    ArgSpec a;
    a.long_name = id;
    std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
    a.id = std::move(id);
    a.kind = kind;
    a.default_value = std::move(default_value);
    a.required = required;
    return a;
}

ArgSpec flag(std::string id) { return option(std::move(id), ValueKind::Flag); }

// Shared by several commands and appended at different places, because the order of a command's
// arguments is also their order on its help page.
std::vector<ArgSpec> rendering() {
    return {option("format", ValueKind::OutputFormat, "json"), flag("json")};
}

CommandSpec command(std::string name, std::vector<ArgSpec> args) {
    CommandSpec c;
    c.name = std::move(name);
    c.args = std::move(args);
    return c;
}

std::vector<ArgSpec> probing_args() {
    auto args = rendering();
    for (const char* id : {"orca_executable", "orca_2mkl_executable", "orca_directory", "multiwfn_executable", "multiwfn_lib_dir"})
        args.push_back(option(id, ValueKind::Text));
    args.push_back(option("threads", ValueKind::U32));
    return args;
}

CommandSpec build_root() {
    CommandSpec root;
    root.name = "vorn-qm";
    root.about = "Native vorn-qm agent contract CLI";
    root.subcommand_required = true;
    root.has_version = true;

    auto schema_args = std::vector<ArgSpec>{option("kind", ValueKind::Text, "request")};
    for (auto& a : rendering()) schema_args.push_back(a);
    schema_args.push_back(option("out", ValueKind::Path));
    root.subcommands.push_back(command("schema", schema_args));

    auto example_args = std::vector<ArgSpec>{option("engine", ValueKind::Text, "psi4"), option("task", ValueKind::Text, "single_point")};
    for (auto& a : rendering()) example_args.push_back(a);
    root.subcommands.push_back(command("example", example_args));

    root.subcommands.push_back(command("capabilities", probing_args()));
    root.subcommands.push_back(command("doctor", probing_args()));

    auto validate_args = std::vector<ArgSpec>{positional("request"), flag("deep"), flag("shallow")};
    for (auto& a : rendering()) validate_args.push_back(a);
    root.subcommands.push_back(command("validate", validate_args));

    root.subcommands.push_back(command("run", {positional("request"), flag("stream")}));

    auto inspect_args = std::vector<ArgSpec>{positional("output"), option("engine", ValueKind::Text, std::nullopt, true)};
    for (auto& a : rendering()) inspect_args.push_back(a);
    root.subcommands.push_back(command("inspect-output", inspect_args));

    // Typed as --to but stored under "target", so its help reads "--to <TARGET>". The name has to
    // be changed after option(), which derives it from the id.
    ArgSpec target = option("target", ValueKind::Text, "vorn-build-charge");
    target.long_name = "to";
    root.subcommands.push_back(command("convert-manifest",
                                       {positional("charge_manifest"), target, option("repeat_count", ValueKind::Size),
                                        option("repeat_set", ValueKind::Text), option("terminal_policy", ValueKind::Text),
                                        option("out", ValueKind::Path)}));

    // Required here, while convert-manifest takes the same option as optional. It is the one
    // option with a short form, so "-n 3" and "--repeat-count 3" mean the same.
    ArgSpec repeat_count = option("repeat_count", ValueKind::Size, std::nullopt, true);
    repeat_count.short_name = 'n';
    auto project_args = std::vector<ArgSpec>{positional("charge_manifest"), repeat_count, option("repeat_set", ValueKind::Text, "mid"),
                                             option("terminal_policy", ValueKind::Text, "repeat_tiled_no_terminal_specific_charges")};
    for (auto& a : rendering()) project_args.push_back(a);
    project_args.push_back(option("out", ValueKind::Path));
    project_args.push_back(option("charge_format", ValueKind::ChargeFormat, "vorn-qm"));
    root.subcommands.push_back(command("project-charges", project_args));

    // Takes no arguments itself and serves to group its subcommands, so it is declared as needing
    // one.
    CommandSpec projection = command("projection", {});
    projection.subcommand_required = true;
    projection.subcommands.push_back(command(
        "infer", {option("training_mol2", ValueKind::Path, std::nullopt, true), option("middle_mol2", ValueKind::Path, std::nullopt, true),
                  option("start_mol2", ValueKind::Path), option("end_mol2", ValueKind::Path),
                  option("policy", ValueKind::Text, "fake_caps_redistributed_region_sets"), option("out", ValueKind::Path)}));
    root.subcommands.push_back(projection);
    return root;
}

// Stricter than best_match()'s default of 0.7. "xml" scores about 0.72 against "yaml" and gets no
// tip, while "jsn" scores about 0.92 against "json" and does.
constexpr double kValueTipThreshold = 0.75;

const char* kMoreInfo = "For more information, try '--help'.\n";

// One level of the command tree being parsed, with the names that lead to it.
struct Level {
    // Points into the static tree of root_command() and owns nothing.
    const CommandSpec* spec;
    std::string usage_name;  // "vorn-qm schema"
};

// A command with subcommands shows just <COMMAND>. For others the optional options collapse into
// [OPTIONS], then come the required options and the positional, whatever their order in the table:
// "Usage: vorn-qm project-charges [OPTIONS] --repeat-count <REPEAT_COUNT> <CHARGE_MANIFEST>".
std::string usage_line(const Level& level) {
    const CommandSpec& c = *level.spec;
    std::string out = "Usage: " + level.usage_name;
    if (!c.subcommands.empty()) return out + " <COMMAND>";
    bool has_optional = false;
    std::string required_options, positional_part;
    for (const auto& a : c.args) {
        // Assigned, not appended: the table gives a command at most one positional, and a second
        // would replace the first in this line.
        if (a.positional()) positional_part = " " + a.display();
        else if (a.required) required_options += " " + a.display();
        else has_optional = true;
    }
    if (has_optional) out += " [OPTIONS]";
    return out + required_options + positional_part;
}

std::string help_page(const Level& level) {
    const CommandSpec& c = *level.spec;
    std::string out;
    if (!c.about.empty()) out += c.about + "\n\n";
    out += usage_line(level) + "\n";
    if (!c.subcommands.empty()) {
        out += "\nCommands:\n";
        // Starts at the length of "help", so the unsigned subtraction below cannot wrap. With
        // "convert-manifest" (16) as the longest name, "help" is followed by 16 - 4 + 2 = 14
        // spaces.
        std::size_t width = 4;
        for (const auto& s : c.subcommands) width = std::max(width, s.name.size());
        for (const auto& s : c.subcommands) out += "  " + s.name + "\n";
        out += "  help" + std::string(width - 4 + 2, ' ') + "Print this message or the help of the given subcommand(s)\n";
    }
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& a : c.args) {
        if (a.positional()) {
            out += "\nArguments:\n  " + a.display() + "\n";
            continue;
        }
        // Four blanks take the place of "-n, ", which keeps the long names in one column.
        std::string left = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
        left += a.display();
        std::string right;
        if (a.default_value) right = "[default: " + *a.default_value + "]";
        if (const auto* values = a.possible_values()) {
            std::string joined;
            for (const auto& v : *values) joined += (joined.empty() ? "" : ", ") + v;
            right += (right.empty() ? "" : " ") + std::string("[possible values: ") + joined + "]";
        }
        options.emplace_back(left, right);
    }
    options.emplace_back("-h, --help", "Print help");
    if (c.has_version) options.emplace_back("-V, --version", "Print version");
    // The column width is known only after all left parts are collected, hence the two passes.
    // Padding is added only where a right part follows, so lines have no trailing blanks.
    std::size_t width = 0;
    for (const auto& [left, right] : options) width = std::max(width, left.size());
    out += "\nOptions:\n";
    for (const auto& [left, right] : options) {
        std::string line = "  " + left;
        if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
        out += line + "\n";
    }
    return out;
}

Report error_report(const std::string& text) { return {Report::Kind::Error, "error: " + text + "\n\n" + kMoreInfo}; }

Report error_with_usage(const std::string& text, const Level& level) {
    return {Report::Kind::Error, "error: " + text + "\n\n" + usage_line(level) + "\n\n" + kMoreInfo};
}

// A candidate must score strictly above the threshold, and on a tie the earlier one stays. Nothing
// is returned when none is close enough, and the caller then leaves out the tip.
std::optional<std::string> best_match(const std::string& given, const std::vector<std::string>& candidates,
                                      double threshold = 0.7) {
    std::optional<std::string> best;
    double best_score = threshold;
    for (const auto& c : candidates) {
        const double score = jaro_similarity(given, c);
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// Checks one value against its kind; an error report on failure.
std::optional<Report> check_value(const ArgSpec& arg, const std::string& value) {
    if (const auto* values = arg.possible_values()) {
        if (std::find(values->begin(), values->end(), value) != values->end()) return std::nullopt;
        std::string joined;
        for (const auto& v : *values) joined += (joined.empty() ? "" : ", ") + v;
        std::string text = "invalid value '" + value + "' for '" + arg.display() + "'\n  [possible values: " + joined + "]";
        // Values are short words: "xml" is as close to "yaml" as "bar" to "baz", yet names neither.
        if (const auto tip = best_match(value, *values, kValueTipThreshold)) text += "\n\n  tip: a similar value exists: '" + *tip + "'";
        return error_report(text);
    }
    // Both number kinds are parsed as 64-bit and then held against their own limit: 4294967296
    // parses but is too large for U32. from_chars accepts no sign for an unsigned type, so "-1"
    // and "+1" are invalid digits, and so is "12x", where parsing stops before the end.
    if (arg.kind == ValueKind::U32 || arg.kind == ValueKind::Size) {
        const std::uint64_t max = arg.kind == ValueKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                              : std::numeric_limits<std::size_t>::max();
        std::string reason;
        if (value.empty()) reason = "cannot parse integer from empty string";
        else {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc::result_out_of_range) reason = "number too large to fit in target type";
            else if (ec != std::errc() || end != value.data() + value.size()) reason = "invalid digit found in string";
            else if (n > max) reason = "number too large to fit in target type";
        }
        if (!reason.empty()) return error_report("invalid value '" + value + "' for '" + arg.display() + "': " + reason);
    }
    // Kinds without a rule above, such as Text and Path, accept any value, even an empty one.
    return std::nullopt;
}

}  // namespace

std::string ArgSpec::value_name() const { return quor_core::ascii_upper(id); }

std::string ArgSpec::display() const {
    if (positional()) return "<" + value_name() + ">";
    if (flag()) return "--" + long_name;
    return "--" + long_name + " <" + value_name() + ">";
}

// Null means that the kind has no fixed list of values. Otherwise the pointer refers to a static
// list and stays valid.
const std::vector<std::string>* ArgSpec::possible_values() const {
    if (kind == ValueKind::OutputFormat) return &output_formats();
    if (kind == ValueKind::ChargeFormat) return &charge_formats();
    return nullptr;
}

// Names must match exactly; abbreviations are not accepted. The pointer refers to an element of
// this command's own list and is valid as long as that list is not changed.
const CommandSpec* CommandSpec::find_subcommand(const std::string& wanted) const {
    for (const auto& s : subcommands)
        if (s.name == wanted) return &s;
    return nullptr;
}

// Built on the first call and constant afterwards. The parser keeps pointers and references into
// this tree, so it must not be rebuilt or copied per call.
const CommandSpec& root_command() {
    static const CommandSpec root = build_root();
    return root;
}

const std::vector<std::string>& output_formats() {
    static const std::vector<std::string> v = {"json", "yaml"};
    return v;
}

const std::vector<std::string>& charge_formats() {
    static const std::vector<std::string> v = {"vorn-qm", "vorn-build-charge"};
    return v;
}

// None means that the option was not given and has no default. Flags of the matched command do
// have an entry, since the parser stores "false" for the absent ones.
std::optional<std::string> Matches::optional(const std::string& id) const {
    const auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Jaro similarity over bytes, from 0 (nothing in common) to 1 (equal). "MARTHA" and "MARHTA" have
// 6 matches and 2 characters out of order, which gives (1 + 1 + (6 - 1) / 6) / 3, about 0.944.
double jaro_similarity(const std::string& a, const std::string& b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Characters match only within this distance of each other. Raising the half length to at
    // least 1 keeps the unsigned subtraction from wrapping for one-character strings, whose window
    // is then 0.
    const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
    std::vector<bool> a_used(a.size()), b_used(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // A character of b can be matched once, so a repeated letter in a does not count the
            // same one twice.
            if (b_used[j] || a[i] != b[j]) continue;
            a_used[i] = b_used[j] = true;
            ++matches;
            break;
        }
    }
    // Must come before the final formula, which divides by the number of matches.
    if (!matches) return 0.0;
    std::size_t transpositions = 0, k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Walks the matched characters of both strings in step. Both sides have the same number of
        // them, so the search for the next one in b ends before the end of b.
        if (!a_used[i]) continue;
        while (!b_used[k]) ++k;
        if (a[i] != b[k]) ++transpositions;
        ++k;
    }
    const double m = static_cast<double>(matches);
    // A swapped pair is counted once at each of its two places, so the count is halved.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

namespace {

constexpr const char* kVersion = "0.1.0";

// Ends a parse at the argument being read: a help page, the version line or the first fault.
struct Stop {
    // Not derived from CLI11's error types, so it passes the handler for those in Parser::parse()
    // and is caught by the outer one.
    Report report;
};

// One command of the tree while an argument list is parsed: where it stands in the grammar, the
// CLI11 app that reads its arguments and the values given to it so far.
struct Node {
    Level level;
    CLI::App* app = nullptr;
    Node* parent = nullptr;
    bool help = false;  // the `help` subcommand of `parent`, whose arguments are command names
    // How many arguments the parent had left unmatched when this command began: those were before it.
    std::size_t parent_unmatched = 0;
    // Values the user typed, by argument id and already checked. Defaults are added only in
    // finish(), so an entry here proves that the argument was given, which the tests for repeated
    // and missing arguments depend on.
    std::map<std::string, std::string> given;
};

struct Unmatched {
    std::string token;
    const Level* level;  // the command whose usage the report shows
};

// A tip is offered for long names only: "--formt" suggests --format. The names added by hand are
// options that exist in the parser but not in the table.
Report unexpected(const std::string& token, const Level& level) {
    std::string text = "unexpected argument '" + token + "' found";
    if (token.rfind("--", 0) == 0) {
        std::vector<std::string> names;
        for (const auto& a : level.spec->args)
            if (!a.positional()) names.push_back(a.long_name);
        names.push_back("help");
        if (level.spec->has_version) names.push_back("version");
        if (const auto tip = best_match(token.substr(2), names)) text += "\n\n  tip: a similar argument exists: '--" + *tip + "'";
    }
    return error_with_usage(text, level);
}

Report unrecognized_subcommand(const std::string& token, const Level& level) {
    std::string text = "unrecognized subcommand '" + token + "'";
    std::vector<std::string> names;
    for (const auto& s : level.spec->subcommands) names.push_back(s.name);
    names.push_back("help");
    if (const auto tip = best_match(token, names)) text += "\n\n  tip: a similar subcommand exists: '" + *tip + "'";
    return error_with_usage(text, level);
}

// The report for an argument no command of the tree took, by its form: an option the command does
// not have, a word where a subcommand name belongs, or a surplus positional argument.
Report unmatched_report(const Unmatched& u) {
    const std::string& t = u.token;
    // Only the name is reported, so "--foo=1" becomes '--foo'; without "=" the whole token is
    // kept. The next test cuts "-xyz" down to '-x' in the same way. A lone "-" passes both and is
    // treated as a word.
    if (t.size() > 2 && t.rfind("--", 0) == 0) return unexpected(t.substr(0, t.find('=')), *u.level);
    if (t.size() >= 2 && t[0] == '-' && t[1] != '-') return unexpected(t.substr(0, 2), *u.level);
    if (!u.level->spec->subcommands.empty()) return unrecognized_subcommand(t, *u.level);
    return unexpected(t, *u.level);
}

Report missing_value(const ArgSpec& arg) {
    std::string text = "a value is required for '" + arg.display() + "' but none was supplied";
    if (const auto* values = arg.possible_values()) {
        std::string joined;
        for (const auto& v : *values) joined += (joined.empty() ? "" : ", ") + v;
        text += "\n  [possible values: " + joined + "]";
    }
    return error_report(text);
}

// The grammar table turned into a CLI11 app tree. Every option reports its value as it is read, so
// that help, the version and the first faulty value end the parse in argument order; what CLI11
// leaves unmatched is ordered against those from the point each command began.
class Parser {
public:
    // Creates the apps for the whole command tree up front; their options are added later, during
    // the parse.
    explicit Parser(const std::string& program) : root_(root_command().about, program) { build(root_, root_command(), program, nullptr); }

    std::variant<Matches, Report> parse(const std::vector<std::string>& args) {
        // CLI11's vector overload of parse() takes the arguments from the back, so they have to be
        // handed over in reverse.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        try {
            // Two nested handlers are needed because stop() throws from inside the inner one, and
            // a handler of the same try block would not catch that.
            try {
                root_.parse(reversed);
            } catch (const CLI::ArgumentMismatch&) {
                // Only an option at the end of the list, without its value, leaves CLI11 short of values.
                const ArgSpec* arg = option_for(args.back());
                stop(arg ? missing_value(*arg) : unmatched_report({args.back(), &deepest_->level}));
            }
            return finish();
        } catch (const Stop& s) {
            return s.report;
        }
    }

private:
    CLI::App root_;
    // A deque because the callbacks and the child nodes keep references to its elements while more
    // are appended. A vector would move the nodes when it grows and leave those references
    // dangling.
    std::deque<Node> nodes_;
    // The command entered last. It is set by the root's own callback before any argument is read,
    // and unmatched() and option_for() rely on it being non-null.
    Node* deepest_ = nullptr;

    void build(CLI::App& app, const CommandSpec& spec, const std::string& usage_name, Node* parent) {
        Node& node = nodes_.emplace_back();
        node.level = Level{&spec, usage_name};
        node.app = &app;
        node.parent = parent;
        configure(app);
        // A command's options are set up only once it is chosen: a parse enters one branch of the tree.
        app.preparse_callback([this, &node](std::size_t left) {
            enter(node);
            add_arguments(node);
            // A command that needs a subcommand and has nothing after it, such as a bare "vorn-qm
            // projection", answers with its help page, but as an error. enter() must have run by
            // then, because stop() looks at the chain of entered commands.
            if (left == 0 && node.level.spec->subcommand_required) stop({Report::Kind::Error, help_page(node.level)});
        });
        if (spec.subcommands.empty()) return;
        // At most one subcommand, and none is tolerated here so that finish() can word the missing
        // one itself instead of CLI11.
        app.require_subcommand(0, 1);
        for (const CommandSpec& sub : spec.subcommands) build(*app.add_subcommand(sub.name), sub, usage_name + " " + sub.name, &node);
        CLI::App* help = app.add_subcommand("help");
        configure(*help);
        // Makes CLI11 leave everything after "help" unparsed, so the words can be followed as
        // command names in finish().
        help->prefix_command();
        Node& help_node = nodes_.emplace_back();
        // Takes the parent's level, so "help" without names shows the parent's page and names are
        // looked up from there.
        help_node.level = node.level;
        help_node.app = help;
        help_node.parent = &node;
        help_node.help = true;
        help->preparse_callback([this, &help_node](std::size_t) { enter(help_node); });
    }

    void add_arguments(Node& node) {
        CLI::App& app = *node.app;
        const CommandSpec& spec = *node.level.spec;
        // Triggered while parsing, so the page appears as soon as the option is read, even if a
        // later argument is faulty or a required one is missing. The callback returns nothing
        // because stop() does not return.
        app.add_option("-h,--help", CLI::callback_t([this, &node](const CLI::results_t&) -> bool {
               stop({Report::Kind::Help, help_page(node.level)});
           }))
            ->expected(0)
            ->trigger_on_parse();
        if (spec.has_version)
            app.add_option("-V,--version", CLI::callback_t([this](const CLI::results_t&) -> bool {
                   stop({Report::Kind::Version, root_command().name + " " + kVersion + "\n"});
               }))
                ->expected(0)
                ->trigger_on_parse();
        for (const ArgSpec& arg : spec.args) {
            // Captures the node and the table entry by reference, which both outlive the parse.
            // Faults leave through stop(), so CLI11 is told that the value was accepted.
            const CLI::callback_t on_value = [this, &node, &arg](const CLI::results_t& r) {
                record(node, arg, r.empty() ? std::string() : r.front());
                return true;
            };
            if (arg.positional()) {
                // Not triggered at once, unlike the options. Positionals are paths, which
                // check_value() accepts as they are, so recording them later cannot change which
                // fault is reported first.
                app.add_option(arg.id, CLI::callback_t(on_value))->expected(1);
                continue;
            }
            std::string names = "--" + arg.long_name;
            if (arg.short_name) names = std::string("-") + arg.short_name + "," + names;
            if (!arg.flag()) {
                app.add_option(names, CLI::callback_t(on_value))->trigger_on_parse();
                continue;
            }
            // A flag given alone reads as its default "@"; anything else came after "=".
            app.add_flag(names + "{@}")->trigger_on_parse()->each([this, &node, &arg](const std::string& value) {
                if (value != "@")
                    stop(error_with_usage("unexpected value '" + value + "' for '" + arg.display() + "' found; no more were expected",
                                          node.level));
                record(node, arg, "true");
            });
        }
    }

    // Removes CLI11's built-in help flag so that add_arguments() can register its own -h and
    // --help. Allowing extras makes unknown arguments collect in remaining() instead of raising
    // CLI11's own error.
    static void configure(CLI::App& app) {
        app.set_help_flag();
        app.allow_extras();
    }

    void enter(Node& node) {
        // Takes the count before this command reads anything. unmatched() uses it to split the
        // parent's leftovers: in "vorn-qm bogus schema" it is 1, so "bogus" came before "schema"
        // and belongs to the root.
        if (node.parent) node.parent_unmatched = node.parent->app->remaining().size();
        deepest_ = &node;
    }

    // Every argument CLI11 left unmatched so far, in argument order: each command's own before its
    // subcommand began, then what came back to the commands above once it ended.
    std::vector<Unmatched> unmatched() const {
        std::vector<const Node*> chain;
        // Following the parents from the innermost command and inserting at the front gives the
        // chain with the root first.
        for (const Node* n = deepest_; n; n = n->parent) chain.insert(chain.begin(), n);
        std::vector<Unmatched> out;
        // Takes the leftovers of one command in the given range, with the upper end cut to what is
        // there. The separator "--" is dropped, since by itself it is not a fault.
        auto take = [&](const Node& n, std::size_t from, std::size_t to, const Level& level) {
            const auto rest = n.app->remaining();
            for (std::size_t i = from; i < std::min(to, rest.size()); ++i)
                if (rest[i] != "--") out.push_back({rest[i], &level});
        };
        for (std::size_t k = 0; k < chain.size(); ++k) {
            // What follows "help" is a list of command names that finish() checks, not a set of
            // unknown arguments.
            if (chain[k]->help) continue;
            const std::size_t before = k + 1 < chain.size() ? chain[k + 1]->parent_unmatched : std::string::npos;
            take(*chain[k], 0, before, chain[k]->level);
        }
        // Goes from the second innermost command up to the root, because leftovers return to the
        // nearest parent first. They were typed after the innermost command, so its usage is the
        // one shown. The chain holds at least the root, which keeps the unsigned start value from
        // wrapping.
        for (std::size_t k = chain.size() - 1; k-- > 0;)
            take(*chain[k], chain[k + 1]->parent_unmatched, std::string::npos, deepest_->level);
        return out;
    }

    // Ends the parse with `report`, unless an argument before the current one was already a fault.
    [[noreturn]] void stop(Report report) const {
        // CLI11 sets unknown arguments aside without a callback, so an earlier one is noticed only
        // here. In "schema --bogus --help" the report is about --bogus, not the help page.
        const auto early = unmatched();
        if (!early.empty()) throw Stop{unmatched_report(early.front())};
        throw Stop{std::move(report)};
    }

    void record(Node& node, const ArgSpec& arg, std::string value) const {
        // A repeated option is refused before its value is checked. Positionals are exempt, as a
        // surplus one stays unmatched and is reported that way.
        if (!arg.positional() && node.given.contains(arg.id))
            stop(error_with_usage("the argument '" + arg.display() + "' cannot be used multiple times", node.level));
        // CLI11 hands on the rest of "-n=3" as "=3".
        if (arg.short_name && value.starts_with('=')) value.erase(0, 1);
        if (auto bad = check_value(arg, value)) stop(*bad);
        node.given[arg.id] = std::move(value);
    }

    // The option of the current command that `token` names ("--name", "--name=...", "-c...").
    const ArgSpec* option_for(const std::string& token) const {
        for (const auto& a : deepest_->level.spec->args) {
            if (a.positional()) continue;
            // For "--name=x" the "=" is at 6, so 4 characters are taken after the dashes. Without
            // "=" the count is huge and substr() stops at the end of the token.
            if (token.rfind("--", 0) == 0 && token.substr(2, token.find('=') - 2) == a.long_name) return &a;
            if (a.short_name && token.size() >= 2 && token[0] == '-' && token[1] == a.short_name) return &a;
        }
        return nullptr;
    }

    std::variant<Matches, Report> finish() const {
        // Comes before the test for missing arguments, so a misspelled required option is reported
        // as unknown, with its tip, and not as missing.
        if (const auto early = unmatched(); !early.empty()) return unmatched_report(early.front());
        const Node& node = *deepest_;
        if (node.help) {
            Level target = node.level;
            // Descends one level per word: "help projection infer" ends on the page of infer. An
            // unknown word is reported with the usage of the level reached so far.
            for (const auto& name : node.app->remaining()) {
                const CommandSpec* sub = target.spec->find_subcommand(name);
                if (!sub) return error_with_usage("unrecognized subcommand '" + name + "'", target);
                target = Level{sub, target.usage_name + " " + sub->name};
            }
            return Report{Report::Kind::Help, help_page(target)};
        }
        const CommandSpec& spec = *node.level.spec;
        // Reached when the list was not empty but named no command, for example with a lone "--",
        // which unmatched() skips.
        if (!spec.subcommands.empty()) return error_with_usage("a subcommand is required but one was not provided", node.level);
        // Collects all missing arguments in table order, so one report names them together.
        std::string missing;
        for (const auto& a : spec.args)
            if (a.required && !node.given.contains(a.id)) missing += "  " + a.display() + "\n";
        if (!missing.empty())
            return Report{Report::Kind::Error, "error: the following required arguments were not provided:\n" + missing + "\n" +
                                                   usage_line(node.level) + "\n\n" + kMoreInfo};
        Matches matches;
        // The root has no parent and is left out of the path: "vorn-qm projection infer" gives
        // {"projection", "infer"}.
        for (const Node* n = &node; n->parent; n = n->parent) matches.path.insert(matches.path.begin(), n->level.spec->name);
        // A typed value comes first, then "false" for a flag, then the default. An option with
        // none of these gets no entry, and Matches::optional() returns none for it.
        for (const auto& a : spec.args) {
            if (const auto it = node.given.find(a.id); it != node.given.end()) matches.values[a.id] = it->second;
            else if (a.flag()) matches.values[a.id] = "false";
            else if (a.default_value) matches.values[a.id] = *a.default_value;
        }
        return matches;
    }
};

}  // namespace

// Uses a new Parser for each call, because the options registered and the values recorded during a
// parse stay in it.
std::variant<Matches, Report> parse(const std::string& program, const std::vector<std::string>& args) { return Parser(program).parse(args); }

}  // namespace vorn_qm::cli

// Selection linting: cheap text checks of an expression, then, with a structure file, the real
// selection compiler on that structure for the matched and total atom counts.

#include "quor_py/contract/operations.hpp"

#include <quor_core/error.hpp>
#include <quor_core/system.hpp>
#include <quor_core/text_scan.hpp>
#include <vorn_structure/error.hpp>
#include <vorn_structure/projection.hpp>

#include <algorithm>

namespace quor_py::contract {

using nlohmann::json;

// Every outcome has the same seven keys, with null for an error or a count that is not known, so
// readers such as the request validator can index them without testing for presence. The field
// type is echoed and has no effect on the result.
json vorn_md_lint_result(bool valid, std::string_view expression, std::string_view field_type,
                         std::optional<std::uint64_t> matched, std::optional<std::uint64_t> total,
                         std::optional<std::string> error, std::vector<std::string> warnings) {
    const auto count = [](const std::optional<std::uint64_t>& n) { return n ? json(*n) : json(nullptr); };
    return json{{"error", error ? json(std::move(*error)) : json(nullptr)},
                {"expression", expression},
                {"field_type", field_type},
                {"matched_atoms", count(matched)},
                {"total_atoms", count(total)},
                {"valid", valid},
                {"warnings", std::move(warnings)}};
}

namespace {

// The first text-level fault of a trimmed expression, if any.
std::optional<std::string> text_fault(std::string_view text) {
    if (text.empty()) return "Selection expression cannot be empty";
    if (std::count(text.begin(), text.end(), '\'') % 2 != 0) return "Unbalanced single quotes in selection";
    if (std::count(text.begin(), text.end(), '"') % 2 != 0) return "Unbalanced double quotes in selection";
    // The scan keeps a running depth instead of comparing totals, so ")(" fails at position 0
    // although its parentheses are equal in number.
    long depth = 0;
    std::size_t position = 0;
    // decode_utf8 advances i by the bytes of one character while position counts characters. In
    // "é)" the parenthesis is the third byte but is reported at position 1. Positions refer to the
    // trimmed text.
    for (std::size_t i = 0; i < text.size(); ++position) {
        const char32_t c = quor_core::decode_utf8(text, i);
        if (c == U'(') ++depth;
        if (c == U')' && --depth < 0) return "Unbalanced parentheses at position " + std::to_string(position);
    }
    if (depth > 0) return "Unbalanced parentheses in selection";
    return std::nullopt;
}

// A structure failure as the Python layer shows it: the exception type, then the engine error's
// display text with its kind prefix.
std::string python_error_text(const std::exception& error) {
    std::string display = error.what();
    if (const auto* structure = dynamic_cast<const vorn_structure::StructureError*>(&error)) {
        using K = vorn_structure::StructureError::Kind;
        // Kinds other than Io and Parse are shown as Invalid, so a new structure error kind falls
        // there unless it is mapped here.
        const auto kind = structure->kind() == K::Io      ? quor_core::TrajError::Kind::Io
                          : structure->kind() == K::Parse ? quor_core::TrajError::Kind::Parse
                                                          : quor_core::TrajError::Kind::Invalid;
        // The prefix is joined to message() rather than what(); other exception types keep their
        // what() text.
        display = std::string(quor_core::TrajError::prefix(kind)) + structure->message();
    }
    return "RuntimeError: " + display;
}

}  // namespace

json vorn_md_lint_selection_value(std::string_view expression, std::string_view field_type,
                                  const std::optional<std::string>& system_path) {
    // The trimmed text is checked and compiled, but results echo the expression as it was given.
    const std::string_view trimmed = quor_core::trim_white_space(expression);
    if (auto fault = text_fault(trimmed))
        return vorn_md_lint_result(false, expression, field_type, std::nullopt, std::nullopt, std::move(fault), {});
    // Without a structure, valid means that the text checks passed; the selection compiler has not
    // run.
    if (!system_path) return vorn_md_lint_result(true, expression, field_type, std::nullopt, std::nullopt, std::nullopt, {});

    // The system is held outside the try block so that loading and selecting have separate
    // handlers: a failed load says nothing about the expression and leaves it valid with a
    // warning.
    std::optional<quor_core::System> system;
    try {
        system.emplace(vorn_structure::read_system_auto(*system_path, std::nullopt).system);
    } catch (const std::exception& e) {
        return vorn_md_lint_result(true, expression, field_type, std::nullopt, std::nullopt, std::nullopt,
                                   {"Could not load topology for atom count: " + python_error_text(e)});
    }
    // Taken before the selection is compiled, so a syntax error still reports the total beside a
    // null match count.
    const std::uint64_t total = system->n_atoms();
    try {
        const auto selection = system->select(trimmed);
        const std::uint64_t matched = selection.size();
        std::vector<std::string> warnings;
        // Matching nothing is a warning, not an error, since the expression itself compiled.
        if (matched == 0) warnings.push_back("Selection matched zero atoms");
        return vorn_md_lint_result(true, expression, field_type, matched, total, std::nullopt, std::move(warnings));
    } catch (const quor_core::TrajError& e) {
        return vorn_md_lint_result(false, expression, field_type, std::nullopt, total,
                                   "Selection syntax error: " + std::string(e.what()), {});
    }
}

}  // namespace quor_py::contract

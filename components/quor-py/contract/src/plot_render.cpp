// SVG line and bar charts drawn from the CSV companions of a run envelope's artefacts, and the
// plot manifest that lists them.

#include "quor_py/contract/operations.hpp"

#include "ascii_text.hpp"

#include <quor_core/text_scan.hpp>
#include <vorn_common/files.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

namespace quor_py::contract {

using nlohmann::json;

namespace {

// Canvas and plot area, in pixels.
constexpr double kWidth = 800.0;
constexpr double kHeight = 480.0;
constexpr double kLeft = 64.0;
constexpr double kTop = 48.0;
constexpr double kPlotWidth = 712.0;
constexpr double kPlotHeight = 376.0;
constexpr double kRight = kLeft + kPlotWidth;
constexpr double kBottom = kTop + kPlotHeight;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Fixed-point with `digits` decimals, correctly rounded; NaN as "NaN".
std::string fixed(double value, int digits) {
    if (std::isnan(value)) return "NaN";
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return std::string(buffer, result.ptr);
}

struct Range {
    double min = 0.0;
    double max = 1.0;
};

Range value_range(const std::vector<double>& values) {
    bool any = false;
    Range r{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        any = true;
        r.min = std::min(r.min, v);
        r.max = std::max(r.max, v);
    }
    if (!any) return Range{};
    if (std::abs(r.max - r.min) < kEpsilon) {
        r.min -= 0.5;
        r.max += 0.5;
    }
    return r;
}

// The value a fraction `f` of the way from r.min to r.max. Values near the ends of the double range
// have a span that overflows: that span is taken in halves.
double along(const Range& r, double f) {
    const double span = r.max - r.min;
    if (std::isfinite(span)) return span * f + r.min;
    const double half = (r.max * 0.5 - r.min * 0.5) * f;
    return r.min + half + half;
}

double normalised(double v, const Range& r) {
    const double span = r.max - r.min;
    if (std::abs(span) < kEpsilon) return 0.5;
    const double t = std::isfinite(span) ? (v - r.min) / span : (v * 0.5 - r.min * 0.5) / (r.max * 0.5 - r.min * 0.5);
    if (std::isnan(t)) return t;
    return std::clamp(t, 0.0, 1.0);
}

double pixel_x(double v, const Range& r) { return kLeft + kPlotWidth * normalised(v, r); }
double pixel_y(double v, const Range& r) { return kTop + kPlotHeight * (1.0 - normalised(v, r)); }

// min/max that pass over a NaN operand in favour of the other.
double min_number(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_number(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

std::string escape_title(std::string_view title) {
    std::string out;
    for (const char c : title) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string line(double x1, double y1, double x2, double y2, std::string_view stroke) {
    return "<line x1=\"" + fixed(x1, 1) + "\" y1=\"" + fixed(y1, 1) + "\" x2=\"" + fixed(x2, 1) + "\" y2=\"" +
           fixed(y2, 1) + "\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"1\"/>";
}

std::string tick_label(double x, double y, std::string_view anchor, double value) {
    return "<text x=\"" + fixed(x, 1) + "\" y=\"" + fixed(y, 1) + "\" text-anchor=\"" + std::string(anchor) +
           "\" font-family=\"sans-serif\" font-size=\"11\" fill=\"#444444\">" + fixed(value, 3) + "</text>";
}

std::string svg_text(std::string_view title, std::string_view plot_type, const std::vector<double>& xs,
                     const std::vector<double>& ys) {
    const Range xr = value_range(xs);
    const Range yr = value_range(ys);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth, 0) + "\" height=\"" +
                      fixed(kHeight, 0) + "\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(kHeight, 0) + "\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
    svg += "<text x=\"" + fixed(kLeft, 1) +
           "\" y=\"28\" font-family=\"sans-serif\" font-size=\"18\" fill=\"#111111\">" + escape_title(title) + "</text>";
    svg += line(kLeft, kBottom, kRight, kBottom, "#222222");
    svg += line(kLeft, kTop, kLeft, kBottom, "#222222");
    for (int k = 0; k <= 4; ++k) {
        const double f = k * 0.25;
        const double px = f * kPlotWidth + kLeft;
        const double py = f * (-kPlotHeight) + kBottom;
        svg += line(px, kTop, px, kBottom, "#dddddd");
        svg += line(kLeft, py, kRight, py, "#eeeeee");
        svg += tick_label(px, 442.0, "middle", along(xr, f));
        svg += tick_label(56.0, py + 4.0, "end", along(yr, f));
    }
    if (plot_type == "line") {
        // Points without a finite value (lags past the end of the trajectory) are left out: the
        // SVG number grammar has no NaN.
        svg += "<polyline points=\"";
        bool first = true;
        for (std::size_t i = 0; i < ys.size(); ++i) {
            if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
            if (!first) svg += ' ';
            first = false;
            svg += fixed(pixel_x(xs[i], xr), 2) + "," + fixed(pixel_y(ys[i], yr), 2);
        }
        svg += "\" fill=\"none\" stroke=\"#2f6f9f\" stroke-width=\"2\"/>";
    } else {
        const double n = static_cast<double>(std::max<std::size_t>(ys.size(), 1));
        const double slot = kPlotWidth / n;
        const double width = std::max(slot, 1.0) * 0.8;
        const double baseline = pixel_y(std::clamp(0.0, yr.min, yr.max), yr);
        for (std::size_t m = 0; m < ys.size(); ++m) {
            if (!std::isfinite(ys[m])) continue;
            const double centre = (static_cast<double>(m) + 0.5) * slot + kLeft;
            const double top = pixel_y(ys[m], yr);
            svg += "<rect x=\"" + fixed(centre - width / 2.0, 1) + "\" y=\"" + fixed(min_number(top, baseline), 1) +
                   "\" width=\"" + fixed(width, 1) + "\" height=\"" + fixed(max_number(std::abs(baseline - top), 1.0), 1) +
                   "\" fill=\"#2f6f9f\"/>";
        }
    }
    svg += "</svg>\n";
    return svg;
}

// The file-name stem of an analysis name: lower-case ASCII letters and digits, "_" for every other
// character, outer underscores stripped.
std::string file_stem(std::string_view analysis) {
    std::string stem;
    for (std::size_t i = 0; i < analysis.size();) {
        const char32_t c = quor_core::decode_utf8(analysis, i);
        if (c >= U'A' && c <= U'Z') stem += static_cast<char>(c - U'A' + U'a');
        else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) stem += static_cast<char>(c);
        else stem += '_';
    }
    const auto first = stem.find_first_not_of('_');
    if (first == std::string::npos) return "plot";
    return stem.substr(first, stem.find_last_not_of('_') - first + 1);
}

const std::string* text_at(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A decimal double: optional sign, digits with optional fraction and exponent, or inf, infinity
// or nan in any letter case.
std::optional<double> parse_double(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    const std::string lower = ascii_lower(text);
    double value = 0.0;
    if (lower == "inf" || lower == "infinity") value = std::numeric_limits<double>::infinity();
    else if (lower == "nan") value = std::numeric_limits<double>::quiet_NaN();
    else {
        if (lower.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
        const auto result = std::from_chars(lower.data(), lower.data() + lower.size(), value, std::chars_format::general);
        if (result.ec == std::errc::invalid_argument || result.ptr != lower.data() + lower.size()) return std::nullopt;
        if (result.ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: infinity or zero, as a decimal reader rounds.
            const auto e = lower.find('e');
            const bool tiny = e != std::string::npos && lower.find('-', e) != std::string::npos;
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
    }
    return negative ? -value : value;
}

std::vector<double> column_values(std::string_view text, std::size_t column) {
    std::vector<double> values;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view row = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
        row = quor_core::trim_white_space(row);
        if (row.empty()) continue;
        std::size_t index = 0;
        std::optional<std::string_view> cell;
        for (std::size_t start = 0;; ++index) {
            const auto comma = row.find(',', start);
            if (index == column) {
                cell = row.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
                break;
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (!cell) continue;
        if (const auto value = parse_double(quor_core::trim_white_space(*cell))) values.push_back(*value);
    }
    return values;
}

// A companion is read only when it is a regular file: a FIFO is never opened.
std::optional<std::string> read_utf8_file(const std::string& path) {
    std::string text;
    try {
        text = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError&) {
        return std::nullopt;
    }
    if (!quor_core::valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::vector<double>> vorn_md_read_companion_series(const json& artifact, std::string_view field) {
    if (!artifact.is_object()) return std::nullopt;
    const auto companions = artifact.find("companions");
    if (companions == artifact.end() || !companions->is_array()) return std::nullopt;
    for (const json& companion : *companions) {
        if (!companion.is_object()) return std::nullopt;
        const std::string* format = text_at(companion, "format");
        if (!format || *format != "csv") continue;
        std::optional<std::size_t> column;
        if (const auto columns = companion.find("columns"); columns != companion.end() && columns->is_array()) {
            for (std::size_t i = 0; i < columns->size(); ++i) {
                if ((*columns)[i].is_string() && (*columns)[i].get_ref<const std::string&>() == field) {
                    column = i;
                    break;
                }
            }
        }
        bool serves = column.has_value();
        if (!column) {
            const std::string* source_key = text_at(companion, "source_key");
            serves = source_key && *source_key == field;
            column = 0;
        }
        const std::string* path = text_at(companion, "path");
        if (!path) return std::nullopt;
        if (!serves) continue;
        const auto text = read_utf8_file(*path);
        if (!text) continue;
        return column_values(*text, *column);
    }
    return std::nullopt;
}

json vorn_md_render_plots_value(const json& envelope, const std::optional<std::string>& out_dir) {
    if (!envelope.is_object()) throw ContractError("result envelope must be a JSON object");
    const std::string directory = out_dir.value_or("plots");
    // A link to a folder not made yet makes that folder.
    if (!directory.empty()) {
        try {
            vorn_common::make_output_folder(directory);
        } catch (const vorn_common::FileError& e) {
            throw ContractError(std::string("failed to create plot output directory: ") + e.what());
        }
    }
    json artifacts = json::array();
    json skipped = json::array();
    const auto manifest = [&] {
        const std::size_t count = artifacts.size();
        return json{{"artifacts", std::move(artifacts)}, {"plot_count", count}, {"skipped", std::move(skipped)}, {"status", "ok"}};
    };
    const auto results = envelope.find("results");
    if (results == envelope.end() || !results->is_array()) {
        skipped.push_back({{"reason", "result envelope has no results array"}});
        return manifest();
    }
    for (std::size_t i = 0; i < results->size(); ++i) {
        const json& result = (*results)[i];
        const std::string* analysis_text = text_at(result, "analysis");
        const std::string analysis = analysis_text ? *analysis_text : "analysis";
        if (!result.is_object()) continue;
        const auto artifact_it = result.find("artifact");
        if (artifact_it == result.end() || !artifact_it->is_object()) continue;
        const json& artifact = *artifact_it;
        const std::string* source = text_at(artifact, "path");
        if (!source) source = text_at(result, "out");
        const std::string source_artifact = source ? *source : std::string();
        const auto recommendations = artifact.find("plot_recommendations");
        if (recommendations == artifact.end() || !recommendations->is_array()) {
            skipped.push_back({{"analysis", analysis}, {"reason", "artifact has no plot_recommendations"}});
            continue;
        }
        for (std::size_t j = 0; j < recommendations->size(); ++j) {
            const json& recommendation = (*recommendations)[j];
            const std::string* type_text = text_at(recommendation, "plot_type");
            const std::string plot_type = type_text ? *type_text : "line";
            const auto skip = [&](std::string reason) {
                skipped.push_back({{"analysis", analysis}, {"plot_type", plot_type}, {"reason", std::move(reason)}});
            };
            if (plot_type != "line" && plot_type != "bar") {
                skip("plot_type is not supported by the SVG renderer");
                continue;
            }
            const std::string* title_text = text_at(recommendation, "title");
            const std::string title = title_text ? *title_text : analysis;
            const json* y_axis = recommendation.is_object() && recommendation.contains("y") ? &recommendation["y"] : nullptr;
            const std::string* y_field = y_axis ? text_at(*y_axis, "field") : nullptr;
            if (!y_field) {
                skip("plot recommendation has no y.field");
                continue;
            }
            auto ys = vorn_md_read_companion_series(artifact, *y_field);
            if (!ys) {
                skip("no CSV companion found for y field `" + *y_field + "`");
                continue;
            }
            const auto index_series = [](std::size_t n) {
                std::vector<double> index(n);
                for (std::size_t k = 0; k < n; ++k) index[k] = static_cast<double>(k);
                return index;
            };
            std::vector<double> xs;
            const json* x_axis = recommendation.is_object() && recommendation.contains("x") ? &recommendation["x"] : nullptr;
            const std::string* x_source = x_axis ? text_at(*x_axis, "source") : nullptr;
            const std::string* x_text = x_axis ? text_at(*x_axis, "field") : nullptr;
            const std::string x_field = x_text ? *x_text : "index";
            if (!x_axis || (x_source && *x_source == "implicit_index") || x_field == "index") {
                xs = index_series(ys->size());
            } else if (auto column = vorn_md_read_companion_series(artifact, x_field)) {
                xs = std::move(*column);
            } else {
                xs = index_series(ys->size());
            }
            const std::size_t n = std::min(xs.size(), ys->size());
            xs.resize(n);
            ys->resize(n);
            if (n == 0) {
                skip("plot series is empty");
                continue;
            }
            const std::string file = file_stem(analysis) + "_" + std::to_string(i) + "_" + std::to_string(j) + ".svg";
            std::string path = directory;
            if (!path.empty() && path.back() != '/') path += '/';
            path += file;
            // Held to the rule of every output: a FIFO, a device or a folder at the name is refused,
            // never opened, and a link is written through.
            try {
                vorn_common::write_output_file(path, svg_text(title, plot_type, xs, *ys));
            } catch (const vorn_common::FileError& e) {
                throw ContractError(std::string("failed to write plot SVG: ") + e.what());
            }
            artifacts.push_back({{"format", "svg"},
                                 {"path", quor_core::utf8_lossy(path)},
                                 {"plot_type", plot_type},
                                 {"role", "plot"},
                                 {"source_artifact", source_artifact},
                                 {"title", title}});
        }
    }
    return manifest();
}

}  // namespace quor_py::contract

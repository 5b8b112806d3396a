// SVG line and bar charts drawn from the CSV companions of a run envelope's artefacts, and the
// plot manifest that lists them.

#include "quor_py/contract/operations.hpp"
#include "quor_py/contract/catalog.hpp"

#include "ascii_text.hpp"

#include <quor_core/text_scan.hpp>
#include <vorn_common/files.hpp>

#include <algorithm>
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

// A range whose ends are one value, or neighbours in the doubles' resolution at their magnitude
// (a series of 1e-20 values is not flat; one of 1e6 and 1e6 + 1e-12 is).
bool flat(const Range& r) {
    return std::abs(r.max - r.min) <= 2.0 * kEpsilon * std::max(std::abs(r.min), std::abs(r.max));
}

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
    if (flat(r)) {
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
    if (flat(r)) return 0.5;
    const double t = std::isfinite(span) ? (v - r.min) / span : (v * 0.5 - r.min * 0.5) / (r.max * 0.5 - r.min * 0.5);
    if (std::isnan(t)) return t;
    return std::clamp(t, 0.0, 1.0);
}

double pixel_x(double v, const Range& r) { return kLeft + kPlotWidth * normalised(v, r); }
double pixel_y(double v, const Range& r) { return kTop + kPlotHeight * (1.0 - normalised(v, r)); }

// min/max that pass over a NaN operand in favour of the other.
double min_number(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_number(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

std::string line(double x1, double y1, double x2, double y2, std::string_view stroke) {
    return "<line x1=\"" + fixed(x1, 1) + "\" y1=\"" + fixed(y1, 1) + "\" x2=\"" + fixed(x2, 1) + "\" y2=\"" +
           fixed(y2, 1) + "\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"1\"/>";
}

// Text content and attribute values for XML: the five markup characters as entities, tab, line
// feed and carriage return as a space (the file holds one line), and the characters XML 1.0 cannot
// hold at all (the other C0 controls, U+FFFE, U+FFFF) as U+FFFD.
std::string xml_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = quor_core::decode_utf8(text, i);
        switch (c) {
        case U'&': out += "&amp;"; break;
        case U'<': out += "&lt;"; break;
        case U'>': out += "&gt;"; break;
        case U'"': out += "&quot;"; break;
        case U'\t':
        case U'\n':
        case U'\r': out += ' '; break;
        default:
            if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) out += "\xEF\xBF\xBD";
            else out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += !quor_core::is_utf8_continuation(static_cast<unsigned char>(c));
    return n;
}

// The first `n` code points of a text.
std::string_view first_code_points(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (!quor_core::is_utf8_continuation(static_cast<unsigned char>(text[i]))) {
            if (n == 0) break;
            --n;
        }
    }
    return text.substr(0, i);
}

// The advance of one character of a sans-serif face, in em: the printable ASCII characters at the
// widths of the common sans-serif faces (the wider where they differ), every other character at
// one em, which no letter of those faces exceeds.
double advance_em(char32_t c) {
    static constexpr double ascii[95] = {
        0.32, 0.40, 0.46, 0.84, 0.64, 0.95, 0.78, 0.28, 0.39, 0.39, 0.50, 0.84, 0.32, 0.36, 0.32, 0.34,  //  !"#$%&'()*+,-./
        0.64, 0.64, 0.64, 0.64, 0.64, 0.64, 0.64, 0.64, 0.64, 0.64, 0.34, 0.34, 0.84, 0.84, 0.84, 0.56,  // 0-9:;<=>?
        1.00, 0.70, 0.69, 0.72, 0.77, 0.67, 0.61, 0.78, 0.75, 0.30, 0.50, 0.67, 0.56, 0.86, 0.75, 0.79,  // @A-O
        0.67, 0.79, 0.72, 0.67, 0.61, 0.73, 0.68, 0.99, 0.69, 0.67, 0.69, 0.39, 0.34, 0.39, 0.84, 0.50,  // P-Z[\]^_
        0.50, 0.62, 0.64, 0.56, 0.64, 0.62, 0.36, 0.64, 0.64, 0.28, 0.28, 0.58, 0.28, 0.97, 0.64, 0.62,  // `a-o
        0.64, 0.64, 0.41, 0.53, 0.40, 0.64, 0.59, 0.82, 0.59, 0.59, 0.53, 0.64, 0.34, 0.64, 0.84};       // p-z{|}~
    if (c >= 0x20 && c < 0x7F) return ascii[c - 0x20];
    return 1.0;
}

// A width estimate for sans-serif text at `font_size` pixels.
double text_width(std::string_view text, double font_size) {
    double em = 0.0;
    for (std::size_t i = 0; i < text.size();) em += advance_em(quor_core::decode_utf8(text, i));
    return em * font_size;
}

// The longest start of a text, in whole characters, no wider than `width` at `font_size`.
std::string_view fitting_start(std::string_view text, double font_size, double width) {
    double used = 0.0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        used += advance_em(quor_core::decode_utf8(text, next)) * font_size;
        if (used > width) break;
        i = next;
    }
    return text.substr(0, i);
}

std::string superscript(std::string_view digits) {
    static const char* const glyphs[] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                         "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
    std::string out;
    for (const char c : digits) out += c == '-' ? "\u207B" : c >= '0' && c <= '9' ? glyphs[c - '0'] : std::string(1, c);
    return out;
}

// Unit texts as a reader writes them: "nm^2" as nm², "nm^-1" as nm⁻¹, angstrom as Å.
std::string pretty_units(std::string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size();) {
        if (units[i] == '^') {
            std::size_t j = i + 1;
            if (j < units.size() && units[j] == '-') ++j;
            while (j < units.size() && units[j] >= '0' && units[j] <= '9') ++j;
            out += superscript(units.substr(i + 1, j - i - 1));
            i = j;
        } else if (units.substr(i, 8) == "angstrom") {
            out += "\u00C5";
            i += 8;
        } else {
            out += units[i++];
        }
    }
    return out;
}

// How an axis's numbers are written: values divided by 10^exponent, with `decimals` digits after
// the point, enough to tell neighbouring ticks apart.
struct NumberStyle {
    int exponent = 0;
    int decimals = 0;
    // A series far from zero against its spread (an energy of -512345 +- 3) is labelled as its
    // difference from a round `offset`, which the axis title states; 0 when none is taken.
    double offset = 0.0;
    int offset_decimals = 0;
    bool shortest = false;  // written in the shortest form that reads back as the value (bar labels)
};

NumberStyle number_style(const Range& r, double step_fraction);

// The offset of a range whose spread is under a thousandth of its magnitude: the range's middle
// rounded at the decade above the spread, so the labels are short and differ.
std::optional<NumberStyle> offset_style(const Range& r, double step_fraction) {
    const double magnitude = std::max(std::abs(r.min), std::abs(r.max));
    const double span = r.max - r.min;
    if (!std::isfinite(magnitude) || !std::isfinite(span) || !(span > 0.0) || span >= 1e-3 * magnitude) return std::nullopt;
    const int decade = static_cast<int>(std::floor(std::log10(span))) + 1;
    const double unit = std::pow(10.0, decade);
    const double offset = std::round((r.min * 0.5 + r.max * 0.5) / unit) * unit;
    if (!std::isfinite(offset) || offset == 0.0) return std::nullopt;
    NumberStyle style = number_style(Range{r.min - offset, r.max - offset}, step_fraction);
    style.offset = offset;
    style.offset_decimals = std::clamp(-decade, 0, 300);
    return style;
}

NumberStyle number_style(const Range& r, double step_fraction) {
    if (auto shifted = offset_style(r, step_fraction)) return *shifted;
    NumberStyle style;
    const double magnitude = std::max(std::abs(r.min), std::abs(r.max));
    if (std::isfinite(magnitude) && magnitude > 0.0 && (magnitude >= 1e4 || magnitude < 1e-2))
        style.exponent = std::clamp(static_cast<int>(std::floor(std::log10(magnitude))), -300, 300);
    const double scale = std::pow(10.0, style.exponent);
    const double step = (r.max / scale - r.min / scale) * step_fraction;
    if (!(step > 0.0) || !std::isfinite(step)) return style;
    const int most = std::clamp(static_cast<int>(std::ceil(-std::log10(step))) + 1, 0, 6);
    style.decimals = most;
    for (int d = 0; d < most; ++d) {
        const double scaled = step * std::pow(10.0, d);
        if (std::abs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) {
            style.decimals = d;
            break;
        }
    }
    return style;
}

std::string number_text(double value, const NumberStyle& style) {
    if (style.shortest && std::isfinite(value)) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    }
    std::string text = fixed((value - style.offset) / std::pow(10.0, style.exponent), style.decimals);
    if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// An axis offset as the title writes it: its round digits, never the binary double's full expansion
// (3.34e28 is "3.34×10²⁸", not 33400000000000000938584571904). Offsets below 10¹⁵ are written out.
std::string offset_text(double offset, int decimals) {
    if (offset >= 1e15) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, offset, std::chars_format::scientific);
        const std::string text(buffer, result.ptr);
        const auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        const int exponent = std::stoi(text.substr(e + 1));
        return mantissa + "\u00D710" + superscript(std::to_string(exponent));
    }
    std::string text = fixed(offset, decimals);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// The quantity of a field name without the unit its suffix spells: "lag_time_ps" is "Lag Time".
std::string quantity_title(std::string_view field) {
    static const std::string_view suffixes[] = {"_kJ_per_mol", "_S_per_cm", "_inv_nm", "_g_cm3", "_nm_2",
                                                "_nm2",        "_nm",       "_ps",     "_a3",    "_hz"};
    for (const auto suffix : suffixes) {
        if (field.size() > suffix.size() && field.substr(field.size() - suffix.size()) == suffix) {
            const std::string title = vorn_md_title_from_field(field.substr(0, field.size() - suffix.size()));
            if (!title.empty()) return title;
        }
    }
    return vorn_md_title_from_field(field);
}

// One axis as the renderer labels it: the quantity and its unit, e.g. "Time (ps)".
struct AxisLabel {
    std::string quantity;
    std::optional<std::string> units;  // absent for dimensionless and unknown units

    std::string text(const NumberStyle& style) const {
        const int exponent = style.exponent;
        std::string scale = exponent != 0 ? "\u00D710" + superscript(std::to_string(exponent)) : std::string();
        std::string unit = units ? pretty_units(*units) : std::string();
        if (!scale.empty() && !unit.empty()) scale += ' ';
        const std::string inner = scale + unit;
        // The labels give the value less the offset: "Energy + 512350 (kJ/mol)".
        std::string shown = quantity;
        if (style.offset != 0.0) shown += (style.offset < 0.0 ? " + " : " - ") + offset_text(std::abs(style.offset), style.offset_decimals);
        return inner.empty() ? shown : shown + " (" + inner + ")";
    }

    // The end of text() that a cut keeps: " (unit)", or nothing.
    std::string unit_text(const NumberStyle& style) const {
        const std::string whole = text(style);
        const auto open = whole.rfind(" (");
        return open != std::string::npos && whole.back() == ')' ? whole.substr(open) : std::string();
    }
};

// The axis of a recommendation: its field's quantity, and the units the artefact gives the field
// (what the run computed: "radian" for angles asked without degrees), else those the
// recommendation gives (the catalog's defaults), else those the field name spells.
AxisLabel axis_label(const nlohmann::json* axis, std::string_view field, const nlohmann::json* artifact = nullptr) {
    AxisLabel label;
    label.quantity = quantity_title(field);
    if (label.quantity.empty()) label.quantity = "Index";
    const std::string* units = nullptr;
    if (artifact && artifact->is_object()) {
        if (const auto map = artifact->find("units"); map != artifact->end() && map->is_object())
            if (const auto it = map->find(std::string(field)); it != map->end() && it->is_string())
                units = &it->get_ref<const std::string&>();
    }
    if (!units && axis && axis->is_object()) {
        if (const auto it = axis->find("units"); it != axis->end() && it->is_string()) units = &it->get_ref<const std::string&>();
    }
    const std::optional<std::string> inferred = units ? std::optional<std::string>(*units) : vorn_md_plot_axis(field).units;
    if (inferred && !inferred->empty() && *inferred != "dimensionless") label.units = inferred;
    return label;
}

std::string text_element(double x, double y, std::string_view anchor, double size, std::string_view fill,
                         std::string_view content, std::string_view extra = {}) {
    std::string out = "<text x=\"" + fixed(x, 1) + "\" y=\"" + fixed(y, 1) + "\"";
    if (!extra.empty()) out += " " + std::string(extra);
    if (!anchor.empty()) out += " text-anchor=\"" + std::string(anchor) + "\"";
    out += " font-family=\"sans-serif\" font-size=\"" + fixed(size, 0) + "\" fill=\"" + std::string(fill) + "\">" +
           xml_text(content) + "</text>";
    return out;
}

// A text set in `available` pixels: one line at `size` when it fits, else up to two lines at
// `smaller` broken at spaces, the second ending in an ellipsis when the text is longer still; a
// `kept` end of the text (an axis's unit) then stays whole after the ellipsis.
struct FittedText {
    double size;
    std::vector<std::string> lines;
};

FittedText fit_text(std::string_view text, double size, double smaller, double available, std::string_view kept = {}) {
    if (text_width(text, size) <= available) return {size, {std::string(text)}};
    const auto wrap = [&](std::string_view rest, std::vector<std::string>& lines) {
        rest = quor_core::trim_white_space(rest);
        while (!rest.empty() && lines.size() < 2) {
            if (text_width(rest, smaller) <= available) {
                lines.emplace_back(rest);
                return std::string_view{};
            }
            std::string_view head = fitting_start(rest, smaller, available);
            if (head.empty()) head = first_code_points(rest, 1);
            const auto space = head.find_last_of(' ');
            if (space != std::string_view::npos && space > head.size() / 2) head = head.substr(0, space);
            lines.emplace_back(quor_core::trim_white_space(head));
            rest = quor_core::trim_white_space(rest.substr(head.size()));
        }
        return rest;
    };
    FittedText out{smaller, {}};
    if (wrap(text, out.lines).empty()) return out;
    // Cut: the text less its kept end in two lines, the ellipsis and that end after them.
    if (kept.size() >= text.size() || text.substr(text.size() - kept.size()) != kept) kept = {};
    out.lines.clear();
    wrap(text.substr(0, text.size() - kept.size()), out.lines);
    const std::string tail = "\u2026" + std::string(kept);
    std::string& last = out.lines.back();
    last = std::string(quor_core::trim_white_space(fitting_start(last, smaller, available - text_width(tail, smaller)))) + tail;
    return out;
}

// The title over the plot area: one line when it fits, else up to two smaller lines broken at
// spaces, the second ending in an ellipsis when the title is longer still.
std::string title_elements(std::string_view title) {
    constexpr double available = kWidth - kLeft - 8.0;
    const FittedText fitted = fit_text(quor_core::trim_white_space(title), 18.0, 14.0, available);
    if (fitted.size == 18.0) return text_element(kLeft, 28.0, {}, 18.0, "#111111", title);
    std::string out;
    for (std::size_t k = 0; k < fitted.lines.size(); ++k)
        out += text_element(kLeft, 20.0 + 18.0 * static_cast<double>(k), {}, 14.0, "#111111", fitted.lines[k]);
    return out;
}

// A tick label placed at `x` but kept whole inside the canvas.
double inside_canvas(double x, std::string_view text, double font_size) {
    const double half = text_width(text, font_size) / 2.0;
    return std::clamp(x, 2.0 + half, kWidth - 2.0 - half);
}

// An axis title, centred under the x axis or turned beside the y axis, fitted to the canvas's
// width or height as the plot title is, its unit kept whole.
std::string axis_title_elements(const AxisLabel& label, const NumberStyle& style, bool vertical) {
    const double centre = vertical ? kTop + kPlotHeight / 2.0 : kLeft + kPlotWidth / 2.0;
    const double extent = vertical ? kHeight : kWidth;
    const double available = 2.0 * (std::min(centre, extent - centre) - 4.0);
    const FittedText fitted = fit_text(label.text(style), 12.0, 10.0, available, label.unit_text(style));
    std::string out;
    for (std::size_t k = 0; k < fitted.lines.size(); ++k) {
        const bool two = fitted.lines.size() > 1;
        if (vertical) {
            // Turned, a line's glyphs stand to the left of its baseline.
            const double x = two ? 10.0 + 11.0 * static_cast<double>(k) : 14.0;
            out += text_element(x, centre, "middle", fitted.size, "#222222", fitted.lines[k],
                                "transform=\"rotate(-90 " + fixed(x, 1) + " " + fixed(centre, 1) + ")\"");
        } else {
            out += text_element(centre, two ? 462.0 + 12.0 * static_cast<double>(k) : 468.0, "middle", fitted.size, "#222222",
                                fitted.lines[k]);
        }
    }
    return out;
}

struct PlotInput {
    std::string_view title;
    std::string_view plot_type;
    AxisLabel x_label;
    AxisLabel y_label;
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<std::string> categories;  // the bar labels when the x column holds labels
};

// How the bars' x values are written: with the fewest decimals (six at most) that write each value
// exactly, else enough that rounding moves no label by a twentieth of the smallest gap between
// bars, else each value in its shortest form.
NumberStyle bar_label_style(const std::vector<double>& xs) {
    NumberStyle style;
    std::vector<double> finite;
    for (const double x : xs)
        if (std::isfinite(x)) finite.push_back(x);
    for (int d = 0; d <= 6; ++d) {
        const double scale = std::pow(10.0, d);
        if (std::all_of(finite.begin(), finite.end(), [&](double x) {
                const double scaled = x * scale;
                // Exactly: within the few units in the last place that the product rounds by.
                return std::abs(scaled - std::round(scaled)) <= 8.0 * kEpsilon * std::max(1.0, std::abs(scaled));
            })) {
            style.decimals = d;
            return style;
        }
    }
    std::vector<double> sorted = finite;
    std::sort(sorted.begin(), sorted.end());
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < sorted.size(); ++k)
        if (sorted[k] > sorted[k - 1]) gap = std::min(gap, sorted[k] - sorted[k - 1]);
    if (std::isfinite(gap)) {
        const int d = std::max(0, static_cast<int>(std::ceil(-std::log10(0.1 * gap))));
        if (d <= 6) {
            style.decimals = d;
            return style;
        }
    }
    style.shortest = true;
    return style;
}

std::string bar_label(const PlotInput& in, std::size_t m, const NumberStyle& style) {
    if (!in.categories.empty()) return in.categories[m];
    if (!std::isfinite(in.xs[m])) return std::isnan(in.xs[m]) ? "NaN" : in.xs[m] > 0 ? "inf" : "-inf";
    return number_text(in.xs[m], style);
}

std::string svg_text(const PlotInput& in) {
    const bool bars = in.plot_type == "bar";
    // A line's x axis spans the points drawn: rows whose y has no finite value do not widen it.
    std::vector<double> drawn_xs;
    for (std::size_t i = 0; i < in.xs.size(); ++i)
        if (bars || (std::isfinite(in.xs[i]) && std::isfinite(in.ys[i]))) drawn_xs.push_back(in.xs[i]);
    const Range xr = value_range(drawn_xs.empty() ? in.xs : drawn_xs);
    Range yr = value_range(in.ys);
    if (bars) {
        // Bars stand on zero, so zero is inside the value range.
        std::vector<double> with_zero = in.ys;
        with_zero.push_back(0.0);
        yr = value_range(with_zero);
    }
    const NumberStyle x_style = number_style(xr, 0.25);
    const NumberStyle y_style = number_style(yr, 0.25);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth, 0) + "\" height=\"" +
                      fixed(kHeight, 0) + "\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(kHeight, 0) + "\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
    svg += title_elements(in.title);
    svg += line(kLeft, kBottom, kRight, kBottom, "#222222");
    svg += line(kLeft, kTop, kLeft, kBottom, "#222222");
    for (int k = 0; k <= 4; ++k) {
        const double f = k * 0.25;
        const double px = f * kPlotWidth + kLeft;
        const double py = f * (-kPlotHeight) + kBottom;
        if (!bars) svg += line(px, kTop, px, kBottom, "#dddddd");
        svg += line(kLeft, py, kRight, py, "#eeeeee");
        if (!bars) {
            const std::string x_text = number_text(along(xr, f), x_style);
            svg += text_element(inside_canvas(px, x_text, 11.0), 442.0, "middle", 11.0, "#444444", x_text);
        }
        svg += text_element(56.0, py + 4.0, "end", 11.0, "#444444", number_text(along(yr, f), y_style));
    }
    // Bar labels are written whole, so the x title carries no power of ten or offset for them.
    svg += axis_title_elements(in.x_label, bars ? NumberStyle{} : x_style, false);
    svg += axis_title_elements(in.y_label, y_style, true);
    if (!bars) {
        // A point without a finite value breaks the line there; a point with no finite neighbour
        // is drawn as a dot.
        std::vector<std::string> run;
        const auto flush = [&] {
            if (run.size() == 1) {
                const auto comma = run[0].find(',');
                svg += "<circle cx=\"" + run[0].substr(0, comma) + "\" cy=\"" + run[0].substr(comma + 1) +
                       "\" r=\"3\" fill=\"#2f6f9f\"/>";
            } else if (run.size() > 1) {
                svg += "<polyline points=\"";
                for (std::size_t k = 0; k < run.size(); ++k) svg += (k ? " " : "") + run[k];
                svg += "\" fill=\"none\" stroke=\"#2f6f9f\" stroke-width=\"2\"/>";
            }
            run.clear();
        };
        for (std::size_t i = 0; i < in.ys.size(); ++i) {
            if (!std::isfinite(in.xs[i]) || !std::isfinite(in.ys[i])) {
                flush();
                continue;
            }
            run.push_back(fixed(pixel_x(in.xs[i], xr), 2) + "," + fixed(pixel_y(in.ys[i], yr), 2));
        }
        flush();
    } else {
        const std::size_t count = in.ys.size();
        const double n = static_cast<double>(std::max<std::size_t>(count, 1));
        const double slot = kPlotWidth / n;
        const double width = std::max(slot, 1.0) * 0.8;
        const double baseline = pixel_y(std::clamp(0.0, yr.min, yr.max), yr);
        // Bar labels: under the bars' centres, every k-th bar so that neighbouring labels do not
        // overlap; a long label is shortened.
        const NumberStyle label_style = in.categories.empty() ? bar_label_style(in.xs) : NumberStyle{};
        std::vector<std::string> labels(count);
        double widest = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
            labels[m] = bar_label(in, m, label_style);
            if (code_points(labels[m]) > 14) labels[m] = std::string(first_code_points(labels[m], 13)) + "\u2026";
            widest = std::max(widest, text_width(labels[m], 11.0));
        }
        const auto every = static_cast<std::size_t>(std::max(1.0, std::ceil((widest + 6.0) / slot)));
        for (std::size_t m = 0; m < count; ++m) {
            const double centre = (static_cast<double>(m) + 0.5) * slot + kLeft;
            if (m % every == 0) {
                svg += line(centre, kBottom, centre, kBottom + 4.0, "#222222");
                svg += text_element(inside_canvas(centre, labels[m], 11.0), 442.0, "middle", 11.0, "#444444", labels[m]);
            }
            if (!std::isfinite(in.ys[m])) continue;
            const double top = pixel_y(in.ys[m], yr);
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

// One cell of a CSV column: the line it stands on (counted from 0) and its trimmed text.
struct Cell {
    std::size_t line;
    std::string text;
};

// The fields of one CSV record as RFC 4180 writes them: a field in double quotes may hold commas,
// line breaks and doubled quotes (""), and its quotes are not part of its text. `text` is advanced
// past the record and its line break; `lines` counts the line breaks the record spans.
std::vector<std::string> next_record(std::string_view& text, std::size_t& lines) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    fields.back() += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++lines;
                fields.back() += c;
            }
        } else if (c == '"' && quor_core::trim_white_space(fields.back()).empty()) {
            fields.back().clear();
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\n') {
            ++lines;
            ++i;
            break;
        } else {
            fields.back() += c;
        }
    }
    text.remove_prefix(i);
    if (!fields.back().empty() && fields.back().back() == '\r') fields.back().pop_back();
    return fields;
}

std::vector<Cell> column_cells(std::string_view text, std::size_t column) {
    std::vector<Cell> cells;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t first_line = line_no;
        const std::vector<std::string> fields = next_record(text, line_no);
        if (fields.size() == 1 && quor_core::trim_white_space(fields[0]).empty()) continue;
        // A row that stops before the column holds no value there.
        cells.push_back({first_line, column < fields.size() ? std::string(quor_core::trim_white_space(fields[column])) : std::string()});
    }
    return cells;
}

// The names of a CSV's header row, trimmed: its first record that is no comment (`#`), when a cell
// of it holds text that is no number; none for a file whose first record is data.
std::optional<std::vector<std::string>> header_names(std::string_view text);

// A cell that stands for a missing value: empty, as pandas writes NaN, or one of the words other
// writers use.
bool missing_cell(std::string_view text) {
    if (text.empty() || text == "-") return true;
    const std::string lower = ascii_lower(text);
    return lower == "na" || lower == "n/a" || lower == "null" || lower == "none";
}

// The value of a data cell, NaN for a missing one; nothing for text (a header, a comment).
std::optional<double> cell_value(std::string_view text) {
    if (missing_cell(text)) return std::numeric_limits<double>::quiet_NaN();
    return parse_double(text);
}

// The values of a column's data cells, in order: a missing value as NaN; text cells are no data.
std::vector<double> data_values(const std::vector<Cell>& cells) {
    std::vector<double> values;
    for (const Cell& cell : cells)
        if (const auto value = cell_value(cell.text)) values.push_back(*value);
    return values;
}

std::optional<std::vector<std::string>> header_names(std::string_view text) {
    std::size_t lines = 0;
    while (!text.empty()) {
        std::vector<std::string> fields = next_record(text, lines);
        if (fields.size() == 1 && quor_core::trim_white_space(fields[0]).empty()) continue;
        if (quor_core::trim_white_space(fields[0]).starts_with("#")) continue;
        bool named = false;
        for (std::string& field : fields) {
            field = std::string(quor_core::trim_white_space(field));
            if (!cell_value(field)) named = true;
        }
        if (!named) return std::nullopt;
        return fields;
    }
    return std::nullopt;
}

std::vector<double> numbers_of(const std::vector<Cell>& cells) {
    std::vector<double> values;
    for (const Cell& cell : cells)
        if (const auto value = parse_double(cell.text)) values.push_back(*value);
    return values;
}

// A companion is read only when it is a regular file: a FIFO is never opened. Its numbers are
// ASCII in every encoding a CSV writer uses; a file that is not UTF-8 (a spreadsheet's Latin-1
// export) is read as Latin-1, so that its labels keep their letters.
std::optional<std::string> read_csv_file(const std::string& path) {
    std::string text;
    try {
        text = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError&) {
        return std::nullopt;
    }
    if (quor_core::valid_utf8(text)) return text;
    std::string utf8;
    utf8.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

}  // namespace

namespace {

struct CompanionColumn {
    std::string path;
    std::vector<Cell> cells;
};

// Where a companion's path is looked for: a relative path first under the run's output folder
// (`base`, the envelope's `output_dir`, where the run wrote its files), then as given, from the
// working directory.
std::vector<std::string> companion_candidates(const std::string& path, const std::string& base) {
    std::vector<std::string> out;
    if (!base.empty() && !path.empty() && path.front() != '/') {
        std::string joined = base;
        if (joined.back() != '/') joined += '/';
        joined += path;
        out.push_back(std::move(joined));
    }
    out.push_back(path);
    return out;
}

// The column of `field` in the first CSV companion that serves it. The column names stand under
// `columns`; a companion written with the catalog's older `fields` name is read too. A file with a
// header row is read by its names, whatever the column's place in the list (pandas writes its
// index first); one whose header does not name a listed field serves none of it, and `refused`
// (when given) says so. A file without a header is read by the list's order. The paths looked at
// and not read are added to `tried`.
std::optional<CompanionColumn> companion_column(const json& artifact, std::string_view field, const std::string& base,
                                                std::vector<std::string>& tried, std::string* refused = nullptr) {
    if (!artifact.is_object()) return std::nullopt;
    const auto companions = artifact.find("companions");
    if (companions == artifact.end() || !companions->is_array()) return std::nullopt;
    for (const json& companion : *companions) {
        if (!companion.is_object()) return std::nullopt;
        const std::string* format = text_at(companion, "format");
        if (!format || *format != "csv") continue;
        std::optional<std::size_t> column;
        auto columns = companion.find("columns");
        if (columns == companion.end() || !columns->is_array()) columns = companion.find("fields");
        if (columns != companion.end() && columns->is_array()) {
            for (std::size_t i = 0; i < columns->size(); ++i) {
                if ((*columns)[i].is_string() && (*columns)[i].get_ref<const std::string&>() == field) {
                    column = i;
                    break;
                }
            }
        }
        const bool listed = column.has_value();
        bool serves = listed;
        if (!column) {
            const std::string* source_key = text_at(companion, "source_key");
            serves = source_key && *source_key == field;
            column = 0;
        }
        const std::string* path = text_at(companion, "path");
        if (!path) return std::nullopt;
        if (!serves) continue;
        for (const std::string& candidate : companion_candidates(*path, base)) {
            if (const auto text = read_csv_file(candidate)) {
                if (const auto names = header_names(*text)) {
                    const auto named = std::find(names->begin(), names->end(), field);
                    if (named != names->end()) {
                        column = static_cast<std::size_t>(named - names->begin());
                    } else if (listed) {
                        if (refused) {
                            std::string header;
                            for (std::size_t k = 0; k < names->size(); ++k) header += (k ? ", " : "") + (*names)[k];
                            *refused = "CSV companion " + quor_core::utf8_lossy(candidate) + " has no column headed `" +
                                       std::string(field) + "` (its header: " + header + ")";
                        }
                        return std::nullopt;
                    }
                }
                return CompanionColumn{candidate, column_cells(*text, *column)};
            }
            if (std::find(tried.begin(), tried.end(), candidate) == tried.end()) tried.push_back(candidate);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<double>> vorn_md_read_companion_series(const json& artifact, std::string_view field) {
    std::vector<std::string> tried;
    auto column = companion_column(artifact, field, std::string(), tried);
    if (!column) return std::nullopt;
    return numbers_of(column->cells);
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
    const std::string* output_dir = text_at(envelope, "output_dir");
    const std::string base = output_dir ? *output_dir : std::string();
    const auto results = envelope.find("results");
    if (results == envelope.end() || !results->is_array()) {
        skipped.push_back({{"reason", "result envelope has no results array"}});
        return manifest();
    }
    for (std::size_t i = 0; i < results->size(); ++i) {
        const json& result = (*results)[i];
        const std::string* analysis_text = text_at(result, "analysis");
        const std::string analysis = analysis_text ? *analysis_text : "analysis";
        // Every result the renderer draws nothing for says why, by its position when it has no name.
        const auto skip_result = [&](std::string reason) {
            json item{{"reason", std::move(reason)}};
            if (analysis_text) item["analysis"] = *analysis_text;
            skipped.push_back(std::move(item));
        };
        const std::string position = "results[" + std::to_string(i) + "]";
        if (!result.is_object()) {
            skip_result(position + " is not a JSON object");
            continue;
        }
        const auto artifact_it = result.find("artifact");
        if (artifact_it == result.end() || !artifact_it->is_object()) {
            skip_result(position + " has no artifact object");
            continue;
        }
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
            std::vector<std::string> tried;
            std::string refused;
            const auto y_column = companion_column(artifact, *y_field, base, tried, &refused);
            if (!y_column && !refused.empty()) {
                skip(std::move(refused));
                continue;
            }
            if (!y_column) {
                std::string reason = "no CSV companion found for y field `" + *y_field + "`";
                if (!tried.empty()) {
                    reason += " (looked for ";
                    for (std::size_t k = 0; k < tried.size(); ++k) reason += (k ? ", " : "") + quor_core::utf8_lossy(tried[k]);
                    reason += ")";
                }
                skip(std::move(reason));
                continue;
            }
            PlotInput plot{title, plot_type, {}, axis_label(y_axis, *y_field, &artifact), {}, {}, {}};
            const auto index_series = [](std::size_t n) {
                std::vector<double> index(n);
                for (std::size_t k = 0; k < n; ++k) index[k] = static_cast<double>(k);
                return index;
            };
            const json* x_axis = recommendation.is_object() && recommendation.contains("x") ? &recommendation["x"] : nullptr;
            const std::string* x_source = x_axis ? text_at(*x_axis, "source") : nullptr;
            const std::string* x_text = x_axis ? text_at(*x_axis, "field") : nullptr;
            const std::string x_field = x_text ? *x_text : "index";
            plot.x_label = axis_label(x_axis, x_field, &artifact);
            std::optional<CompanionColumn> x_column;
            if (x_axis && !(x_source && *x_source == "implicit_index") && x_field != "index")
                x_column = companion_column(artifact, x_field, base, tried, &refused);
            if (!x_column && !refused.empty()) {
                skip(std::move(refused));
                continue;
            }
            if (!x_column) {
                plot.ys = data_values(y_column->cells);
                plot.xs = index_series(plot.ys.size());
                // An x column that no companion holds falls back to the row index, and says so.
                if (!(x_source && *x_source == "implicit_index")) plot.x_label = axis_label(nullptr, "index");
            } else {
                // Bars over a column of labels (chain ids, groups, residue names): each bar is
                // named by the label on its row, the header row (the column's own name) aside.
                const bool labelled = plot_type == "bar" && std::any_of(x_column->cells.begin(), x_column->cells.end(), [&](const Cell& c) {
                    return c.text != x_field && !cell_value(c.text);
                });
                if (x_column->path == y_column->path) {
                    // Both columns of one file are read row by row: a missing value on a row is a
                    // gap at that row's x, never a shift of the later values.
                    for (std::size_t k = 0; k < std::min(x_column->cells.size(), y_column->cells.size()); ++k) {
                        const Cell& xc = x_column->cells[k];
                        const auto y = cell_value(y_column->cells[k].text);
                        if (!y) continue;
                        if (labelled) {
                            if (xc.text == x_field) continue;
                            plot.categories.push_back(xc.text);
                        } else {
                            const auto x = cell_value(xc.text);
                            if (!x) continue;
                            plot.xs.push_back(*x);
                        }
                        plot.ys.push_back(*y);
                    }
                } else {
                    plot.ys = data_values(y_column->cells);
                    if (labelled) {
                        for (const Cell& c : x_column->cells)
                            if (c.text != x_field) plot.categories.push_back(c.text);
                    } else {
                        plot.xs = data_values(x_column->cells);
                    }
                }
                if (labelled) {
                    const std::size_t n = std::min(plot.categories.size(), plot.ys.size());
                    plot.categories.resize(n);
                    plot.xs = index_series(n);
                }
            }
            const std::size_t n = std::min(plot.xs.size(), plot.ys.size());
            plot.xs.resize(n);
            plot.ys.resize(n);
            if (n == 0) {
                skip("plot series is empty");
                continue;
            }
            if (std::none_of(plot.ys.begin(), plot.ys.end(), [](double y) { return std::isfinite(y); })) {
                skip("y field `" + *y_field + "` has no finite value");
                continue;
            }
            const std::string file = file_stem(analysis) + "_" + std::to_string(i) + "_" + std::to_string(j) + ".svg";
            std::string path = directory;
            if (!path.empty() && path.back() != '/') path += '/';
            path += file;
            // Held to the rule of every output: a FIFO, a device or a folder at the name is refused,
            // never opened, and a link is written through.
            try {
                vorn_common::write_output_file(path, svg_text(plot));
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

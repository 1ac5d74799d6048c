/*
 * Rewrites the TeX formulas in Markdown as plain Unicode text inside code spans. The text is first
 * split into fenced blocks, which are copied unchanged, and prose, which is scanned for formula
 * delimiters. Each formula found goes through a recursive reader that turns commands, groups and
 * scripts into characters, then has its spaces tidied and is wrapped in backticks. A delimiter
 * without a valid partner stays in the text as written.
 */
#include "aimedia/chat_markdown.h"
#include "base/utf8.h"

#include <cctype>
#include <map>
#include <optional>

namespace tavrin::aimedia {
namespace {

// Keys are command names without the backslash: a run of letters, or one other character as in
// "\,". Spacing commands become spaces that collapse_spaces later folds into one. Sizing commands
// become nothing, so "\left(" leaves just "(".
const std::map<std::string, std::string, std::less<>>& symbols() {
    static const std::map<std::string, std::string, std::less<>> table{
        {"alpha", "α"},
        {"beta", "β"},
        {"gamma", "γ"},
        {"delta", "δ"},
        {"epsilon", "ε"},
        {"varepsilon", "ε"},
        {"zeta", "ζ"},
        {"eta", "η"},
        {"theta", "θ"},
        {"iota", "ι"},
        {"kappa", "κ"},
        {"lambda", "λ"},
        {"mu", "μ"},
        {"nu", "ν"},
        {"xi", "ξ"},
        {"pi", "π"},
        {"rho", "ρ"},
        {"sigma", "σ"},
        {"tau", "τ"},
        {"phi", "φ"},
        {"varphi", "φ"},
        {"chi", "χ"},
        {"psi", "ψ"},
        {"omega", "ω"},
        {"Gamma", "Γ"},
        {"Delta", "Δ"},
        {"Theta", "Θ"},
        {"Lambda", "Λ"},
        {"Pi", "Π"},
        {"Sigma", "Σ"},
        {"Phi", "Φ"},
        {"Psi", "Ψ"},
        {"Omega", "Ω"},
        {"times", "×"},
        {"cdot", "·"},
        {"div", "÷"},
        {"pm", "±"},
        {"mp", "∓"},
        {"le", "≤"},
        {"leq", "≤"},
        {"ge", "≥"},
        {"geq", "≥"},
        {"ne", "≠"},
        {"neq", "≠"},
        {"approx", "≈"},
        {"equiv", "≡"},
        {"sim", "∼"},
        {"propto", "∝"},
        {"infty", "∞"},
        {"sum", "∑"},
        {"prod", "∏"},
        {"int", "∫"},
        {"oint", "∮"},
        {"partial", "∂"},
        {"nabla", "∇"},
        {"to", "→"},
        {"rightarrow", "→"},
        {"leftarrow", "←"},
        {"Rightarrow", "⇒"},
        {"Leftarrow", "⇐"},
        {"leftrightarrow", "↔"},
        {"Leftrightarrow", "⇔"},
        {"in", "∈"},
        {"notin", "∉"},
        {"subset", "⊂"},
        {"subseteq", "⊆"},
        {"supset", "⊃"},
        {"cup", "∪"},
        {"cap", "∩"},
        {"emptyset", "∅"},
        {"forall", "∀"},
        {"exists", "∃"},
        {"neg", "¬"},
        {"land", "∧"},
        {"lor", "∨"},
        {"angle", "∠"},
        {"triangle", "△"},
        {"perp", "⊥"},
        {"parallel", "∥"},
        {"degree", "°"},
        {"circ", "∘"},
        {"ldots", "…"},
        {"cdots", "⋯"},
        {"dots", "…"},
        {"therefore", "∴"},
        {"because", "∵"},
        {"quad", " "},
        {"qquad", "  "},
        {"{", "{"},
        {"}", "}"},
        {"%", "%"},
        {"$", "$"},
        {"_", "_"},
        {"&", "&"},
        {"#", "#"},
        {",", " "},
        {";", " "},
        {":", " "},
        {"!", ""},
        {" ", " "},
        {"\\", " "},
        {"left", ""},
        {"right", ""},
        {"big", ""},
        {"Big", ""},
        {"displaystyle", ""},
        {"limits", ""},
    };
    return table;
}

// Superscript and subscript forms of the characters that have one.
const std::map<std::string, std::string, std::less<>>& superscripts() {
    // Looked up after the argument has been converted, hence the "∘" key: "90^\circ" first yields
    // "∘" from symbols() and then "90°".
    static const std::map<std::string, std::string, std::less<>> table{
        {"0", "⁰"}, {"1", "¹"}, {"2", "²"}, {"3", "³"}, {"4", "⁴"}, {"5", "⁵"}, {"6", "⁶"},
        {"7", "⁷"}, {"8", "⁸"}, {"9", "⁹"}, {"+", "⁺"}, {"-", "⁻"}, {"=", "⁼"}, {"(", "⁽"},
        {")", "⁾"}, {"n", "ⁿ"}, {"i", "ⁱ"}, {"∘", "°"}, {"′", "′"}, {"T", "ᵀ"},
    };
    return table;
}

const std::map<std::string, std::string, std::less<>>& subscripts() {
    static const std::map<std::string, std::string, std::less<>> table{
        {"0", "₀"}, {"1", "₁"}, {"2", "₂"}, {"3", "₃"}, {"4", "₄"}, {"5", "₅"}, {"6", "₆"}, {"7", "₇"},
        {"8", "₈"}, {"9", "₉"}, {"+", "₊"}, {"-", "₋"}, {"=", "₌"}, {"(", "₍"}, {")", "₎"}, {"a", "ₐ"},
        {"e", "ₑ"}, {"o", "ₒ"}, {"x", "ₓ"}, {"i", "ᵢ"}, {"j", "ⱼ"}, {"n", "ₙ"}, {"m", "ₘ"}, {"k", "ₖ"},
    };
    return table;
}

// The byte length of a UTF-8 character, from its first byte. A stray continuation byte counts as
// 1, so that readers still move forward on malformed text.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The text in small raised or lowered characters when every character has such a form.
std::optional<std::string> small_form(std::string_view text,
                                      const std::map<std::string, std::string, std::less<>>& table) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // The clamp keeps a character cut off at the end of the text from reaching past it.
        const auto length = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const auto found = table.find(text.substr(i, length));
        // One missing form rejects the whole text, so raised and normal characters are never
        // mixed: "n+1" gives "ⁿ⁺¹", but "2k" has no superscript form because of the "k". Empty
        // text gives an empty string, not nullopt.
        if (found == table.end()) return std::nullopt;
        out += found->second;
        i += length;
    }
    return out;
}

// Whether the text can stand beside "/" or "√" without parentheses. "2x" and "3.5" can; "a+b"
// cannot because of the "+".
bool is_simple(std::string_view text) {
    if (text.empty()) return true;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') continue;
        if (static_cast<unsigned char>(c) >= 0x80) continue;  // a Greek letter or other sign
        return false;
    }
    return true;
}

std::string grouped(const std::string& text) { return is_simple(text) ? text : "(" + text + ")"; }

// A recursive-descent reader over a single view. Its methods share position_, and each consumes
// what it reads, so the order of calls decides which text becomes which argument. The viewed text
// must outlive the reader.
class TexReader {
  public:
    explicit TexReader(std::string_view tex) : tex_(tex) {}

    std::string read_all() {
        std::string out;
        while (position_ < tex_.size()) out += read_item();
        return out;
    }

  private:
    // One argument: a {group} or a single item.
    std::string read_argument() {
        skip_spaces();
        if (position_ >= tex_.size()) return "";
        if (tex_[position_] == '{') return read_group();
        // Without braces one item is the argument, so "\frac12" reads as 1 over 2.
        return read_item();
    }

    // Expects position_ on the "{". A group that is never closed ends with the text. Nested groups
    // are consumed by read_item, so the "}" that stops the loop is this group's own.
    std::string read_group() {
        ++position_;  // "{"
        std::string out;
        while (position_ < tex_.size() && tex_[position_] != '}') out += read_item();
        if (position_ < tex_.size()) ++position_;  // "}"
        return out;
    }

    void skip_spaces() {
        while (position_ < tex_.size() && tex_[position_] == ' ') ++position_;
    }

    // Converts a superscript or subscript, with position_ already past the mark. "x^{n+1}" becomes
    // "xⁿ⁺¹". Where the table lacks a character the mark stays: "x^k" is kept as it is, and
    // "x^{2k}" becomes "x^(2k)". An empty argument drops the mark as well.
    std::string script(const std::map<std::string, std::string, std::less<>>& table, char mark) {
        const std::string argument = read_argument();
        if (const auto small = small_form(argument, table)) return *small;
        if (count_characters(argument) <= 1) return std::string(1, mark) + argument;
        return std::string(1, mark) + "(" + argument + ")";
    }

    std::string read_command() {
        ++position_;  // "\"
        // A lone backslash at the end of the text gives nothing.
        if (position_ >= tex_.size()) return "";
        std::size_t end = position_;
        if (std::isalpha(static_cast<unsigned char>(tex_[end]))) {
            while (end < tex_.size() && std::isalpha(static_cast<unsigned char>(tex_[end]))) ++end;
        } else {
            ++end;
        }
        const std::string name(tex_.substr(position_, end - position_));
        position_ = end;
        if (name == "frac" || name == "dfrac" || name == "tfrac") {
            // Two separate statements, because both calls move position_ and the operands of one
            // "+" expression have no fixed order of evaluation.
            const std::string top = read_argument();
            const std::string bottom = read_argument();
            const std::string fraction = grouped(top) + "/" + grouped(bottom);
            // "\frac{1}{2}ab" reads as (1/2)ab, not 1/(2ab).
            std::size_t next = position_;
            while (next < tex_.size() && tex_[next] == ' ') ++next;
            // Looks ahead with `next` only; position_ stays put, so the spaces skipped here still
            // reach the output.
            const bool followed = next < tex_.size() &&
                                  (std::isalnum(static_cast<unsigned char>(tex_[next])) || tex_[next] == '(');
            return followed ? "(" + fraction + ")" : fraction;
        }
        if (name == "sqrt") {
            std::string degree;
            skip_spaces();
            if (position_ < tex_.size() && tex_[position_] == '[') {
                const auto close = tex_.find(']', position_);
                if (close != std::string_view::npos) {
                    // The degree is read by a separate reader on the slice between the brackets,
                    // so this reader must then be moved past the "]" itself.
                    degree = TexReader(tex_.substr(position_ + 1, close - position_ - 1)).read_all();
                    position_ = close + 1;
                }
            }
            const std::string radicand = read_argument();
            const auto raised = small_form(degree, superscripts());
            // "\sqrt[3]{x+1}" becomes "³√(x+1)". Without a degree, small_form returns an empty
            // string and "\sqrt{2}" becomes "√2". A degree with no raised form is written at
            // normal size.
            return (raised ? *raised : degree) + "√" + grouped(radicand);
        }
        if (name == "text" || name == "mathrm" || name == "mathbf" || name == "mathit" || name == "textbf" ||
            name == "operatorname" || name == "boldsymbol" || name == "mathbb" || name == "vec" ||
            name == "overline" || name == "hat" || name == "bar") {
            std::string inner = read_argument();
            // The arrow is a combining character, so it must follow the text and is drawn over its
            // last character.
            if (name == "vec") return inner + "⃗";
            return inner;
        }
        const auto found = symbols().find(name);
        if (found != symbols().end()) return found->second;
        // Function names (\sin, \log, \lim …) and anything unknown: the name as written.
        return name;
    }

    // Requires position_ to be inside the text. Each branch moves forward by at least one byte,
    // which is what ends the loops in read_all and read_group.
    std::string read_item() {
        const char c = tex_[position_];
        if (c == '\\') return read_command();
        if (c == '{') return read_group();
        // A "}" with no open group is dropped.
        if (c == '}') {
            ++position_;
            return "";
        }
        if (c == '^') {
            ++position_;
            return script(superscripts(), '^');
        }
        if (c == '_') {
            ++position_;
            return script(subscripts(), '_');
        }
        // Line breaks become spaces, so a formula written over several lines gives a one-line code
        // span.
        if (c == '\n' || c == '\r' || c == '\t') {
            ++position_;
            return " ";
        }
        const auto length = std::min(utf8_length(static_cast<unsigned char>(c)), tex_.size() - position_);
        std::string out(tex_.substr(position_, length));
        position_ += length;
        return out;
    }

    std::string_view tex_;
    std::size_t position_ = 0;
};

// Reduces runs of spaces to one and trims both ends.
std::string collapse_spaces(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string as_code(std::string_view tex) {
    std::string text = collapse_spaces(readable_tex(tex));
    // A backtick inside would end the code span early.
    for (auto& c : text) {
        if (c == '`') c = '\'';
    }
    // A formula with nothing to show disappears; a bare pair of backticks would be read as the
    // start of a code span.
    if (text.empty()) return "";
    return "`" + text + "`";
}

// The end of a formula that starts at `from`, or npos.
std::size_t find_closing(std::string_view text, std::size_t from, std::string_view closing) {
    std::size_t at = from;
    while (true) {
        at = text.find(closing, at);
        if (at == std::string_view::npos) return at;
        // Skips an escaped "\$". The closings "\)" and "\]" are exempt, because a formula may end
        // in the line break "\\" directly before them. In "x\\\)" the match is at the third
        // backslash and the formula is "x\\".
        if (at > 0 && text[at - 1] == '\\' && closing != "\\)" && closing != "\\]") {
            ++at;
            continue;
        }
        return at;
    }
}

// Up to three leading spaces are allowed, as in Markdown; with four the line is not a fence.
bool is_fence(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    return line.substr(i).starts_with("```") || line.substr(i).starts_with("~~~");
}

// Converts the formulas of a stretch of text outside fenced code blocks.
std::string convert_prose(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '`') {  // a code span: copied as it stands
            std::size_t ticks = 0;
            while (i + ticks < text.size() && text[i + ticks] == '`') ++ticks;
            const std::string fence(ticks, '`');
            const auto close = text.find(fence, i + ticks);
            // With no matching run of backticks, only the opening run is copied and the text after
            // it is still searched for formulas.
            const std::size_t end = close == std::string_view::npos ? i + ticks : close + ticks;
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '[')) {
            const std::string_view closing = text[i + 1] == '(' ? "\\)" : "\\]";
            const auto close = find_closing(text, i + 2, closing);
            // Without a closing mark control falls through to the end of the loop, which copies
            // the backslash as ordinary text.
            if (close != std::string_view::npos) {
                out += as_code(text.substr(i + 2, close - i - 2));
                i = close + 2;
                continue;
            }
        }
        // Both characters are copied together, so the dollar cannot open a formula and the
        // Markdown escape survives.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        // Tested before the single "$". If no "$$" closes it, the first dollar is copied as text
        // and the second may still open an inline formula.
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            const auto close = find_closing(text, i + 2, "$$");
            if (close != std::string_view::npos) {
                out += as_code(text.substr(i + 2, close - i - 2));
                i = close + 2;
                continue;
            }
        }
        if (c == '$' && i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '$') {
            // Inline: the closing "$" follows a non-space and is not followed by a digit.
            std::size_t close = i + 1;
            bool found = false;
            while ((close = text.find('$', close)) != std::string_view::npos) {
                // Reading one byte back stays inside the text: the character after the opening "$"
                // is not a dollar, so `close` is at least i + 2.
                if (text[close - 1] == '\\') {
                    ++close;
                    continue;
                }
                // A blank line ends the paragraph, and an inline formula may not reach across it.
                const auto line_end = text.find("\n\n", i);
                if (line_end != std::string_view::npos && line_end < close) break;
                // Keeps sums of money out of formulas. In "$5 and $10" the second dollar follows a
                // space, and in "$5-$10" it precedes a digit, so both stay text. Only the first
                // unescaped dollar is tried; a rejected one does not lead to a search further on.
                if (text[close - 1] != ' ' && (close + 1 >= text.size() ||
                                               !std::isdigit(static_cast<unsigned char>(text[close + 1])))) {
                    found = true;
                }
                break;
            }
            if (found) {
                out += as_code(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        }
        // Copying byte by byte keeps UTF-8 intact, because the characters tested above are ASCII
        // and never occur inside a multi-byte sequence.
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

// Each call has its own reader, so nothing carries over between formulas. For example,
// "\frac{a+b}{2} \times x^2" becomes "(a+b)/2 × x²".
std::string readable_tex(std::string_view tex) { return TexReader(tex).read_all(); }

// Walks the lines and cuts the text into alternating stretches of prose and fenced code.
// Everything before prose_start has already been written, and in_fence tells which kind the
// pending stretch is.
std::string markdown_with_readable_formulas(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size());
    std::size_t prose_start = 0;
    std::size_t line_start = 0;
    bool in_fence = false;
    while (line_start < markdown.size()) {
        auto line_end = markdown.find('\n', line_start);
        // One past the newline, so line breaks stay in the stretches and are copied with them.
        const std::size_t next = line_end == std::string_view::npos ? markdown.size() : line_end + 1;
        const auto line = markdown.substr(line_start, next - line_start);
        if (is_fence(line)) {
            if (!in_fence) {
                // An opening fence ends the prose before it. The fence line itself starts the
                // pending stretch and is copied along with the code.
                out += convert_prose(markdown.substr(prose_start, line_start - prose_start));
                prose_start = line_start;
            } else {
                // The closing fence line belongs to the code, so the next prose starts on the line
                // after it.
                out.append(markdown.substr(prose_start, next - prose_start));
                prose_start = next;
            }
            in_fence = !in_fence;
        }
        line_start = next;
    }
    // A fence that is never closed runs to the end of the text, so the rest is copied as code with
    // its dollars untouched.
    if (in_fence) {
        out.append(markdown.substr(prose_start));
    } else {
        out += convert_prose(markdown.substr(prose_start));
    }
    return out;
}

}  // namespace tavrin::aimedia

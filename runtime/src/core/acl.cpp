// Window-label patterns and the access check of the built-in commands.

#include <vector>

#include "runtime/config.hpp"

namespace qk::runtime {
namespace {

// One element of a pattern.
struct Token {
    // A literal matches only its own char c. any_one matches one character, and any_run matches
    // any run of characters, including none. A char_class matches when the character falls in one
    // of its inclusive ranges, and negated inverts that. A single member is stored as the range
    // (c, c).
    enum Kind { literal, any_one, any_run, char_class } kind = literal;
    char c = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // inclusive
};

// Turns a pattern into tokens, and a run of consecutive '*' collapses into one any_run. For
// example, "a**?[!0-9]" gives literal 'a', any_run, any_one, and a negated class with range
// ('0','9'). It fails on a reversed range or an unclosed '['.
Result<std::vector<Token>> tokenize(std::string_view p) {
    std::vector<Token> out;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '*') {
            if (out.empty() || out.back().kind != Token::any_run) out.push_back(Token{Token::any_run, 0, false, {}});
        } else if (c == '?') {
            out.push_back(Token{Token::any_one, 0, false, {}});
        } else if (c == '[') {
            Token t{Token::char_class, 0, false, {}};
            size_t j = i + 1;
            if (j < p.size() && p[j] == '!') {
                t.negated = true;
                ++j;
            }
            // A "]" right after the opening bracket is a member, as in shell globs.
            bool first = true;
            // The loop stops at the first ']' that is not the class's first member, so "[]a]"
            // yields the members ']' and 'a'.
            for (; j < p.size() && (p[j] != ']' || first); ++j) {
                first = false;
                char lo = p[j];
                // A '-' forms a range only when another character other than ']' follows it. In
                // "[a-]" both 'a' and '-' become single members.
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    char hi = p[j + 2];
                    if (hi < lo) return fail("invalid window pattern \"" + std::string(p) + "\": reversed range");
                    t.ranges.emplace_back(lo, hi);
                    j += 2;
                } else {
                    t.ranges.emplace_back(lo, lo);
                }
            }
            // Reaching the end of the pattern means no closing ']' was found.
            if (j >= p.size()) return fail("invalid window pattern \"" + std::string(p) + "\": unclosed [");
            if (t.ranges.empty()) return fail("invalid window pattern \"" + std::string(p) + "\": empty class");
            out.push_back(std::move(t));
            // Setting i to j, the closing ']', lets the outer loop's ++i step past the class.
            i = j;
        } else {
            out.push_back(Token{Token::literal, c, false, {}});
        }
    }
    return out;
}

bool token_accepts(const Token& t, char c) {
    switch (t.kind) {
        case Token::literal: return t.c == c;
        case Token::any_one: return true;
        case Token::char_class: {
            bool in = false;
            for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
            // Comparing with negated inverts the membership result for a "[!...]" class.
            return in != t.negated;
        }
        case Token::any_run: return true;
    }
    return false;
}

// A grant applies only when its context agrees with the request's origin: a local grant serves
// only local-origin requests, and any other context serves only non-local ones. After that, the
// label must match one of the window or web view patterns.
bool grant_matches(const CommandGrant& g, std::string_view label, bool local_origin) {
    if ((g.context == ExecutionContext::local) != local_origin) return false;
    for (const auto& p : g.windows)
        if (glob_matches(p, label)) return true;
    // Every window has one web view of the same label.
    for (const auto& p : g.webviews)
        if (glob_matches(p, label)) return true;
    return false;
}

}  // namespace

// Validates the pattern by tokenizing it, but stores only the text. glob_matches tokenizes it
// again at each match.
Result<GlobPattern> compile_glob(std::string_view pattern) {
    auto tokens = tokenize(pattern);
    if (!tokens) return fail(tokens.error());
    return GlobPattern{std::string(pattern)};
}

// Matches row by row over the tokens, and an invalid pattern never matches. Tracing "m*" against
// "main": after 'm', only reach[1] is set. The any_run then sets every position from 1 to 4, so
// reach[4] holds and the match succeeds.
bool glob_matches(const GlobPattern& pattern, std::string_view text) {
    auto tokens = tokenize(pattern.text);
    if (!tokens) return false;
    const auto& t = *tokens;
    // reach[j]: the first i tokens can match the first j characters.
    std::vector<char> reach(text.size() + 1, 0), next(text.size() + 1, 0);
    // Only the empty prefix is reachable before any token is applied.
    reach[0] = 1;
    for (const auto& tok : t) {
        // After the swap, next holds the row from two tokens back, so it must be cleared first.
        std::fill(next.begin(), next.end(), 0);
        if (tok.kind == Token::any_run) {
            char seen = 0;
            for (size_t j = 0; j <= text.size(); ++j) {
                // For any_run, position j is reachable if any earlier position was. This works as
                // a running OR over the previous row.
                seen = seen || reach[j];
                next[j] = seen;
            }
        } else {
            // Any other token consumes exactly one character, moving a reachable j to j+1.
            for (size_t j = 0; j < text.size(); ++j)
                if (reach[j] && token_accepts(tok, text[j])) next[j + 1] = 1;
        }
        reach.swap(next);
    }
    return reach[text.size()] != 0;
}

// The same text serves a deny match, the absence of any matching allow grant, and route_command's
// rejection of non-local requests.
std::string acl_refusal_text(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

// A deny takes precedence: a matching denied grant refuses even when an allowed grant also
// matches. A key with no allowed entry, or with no matching allowed grant, is refused as well.
Status check_command_access(const GrantTable& table, std::string_view key, std::string_view window_label,
                            bool local_origin) {
    if (auto d = table.denied.find(key); d != table.denied.end())
        for (const auto& g : d->second)
            if (grant_matches(g, window_label, local_origin)) return fail(acl_refusal_text(key));
    auto a = table.allowed.find(key);
    if (a != table.allowed.end())
        for (const auto& g : a->second)
            if (grant_matches(g, window_label, local_origin)) return Status::success();
    return fail(acl_refusal_text(key));
}

}  // namespace qk::runtime

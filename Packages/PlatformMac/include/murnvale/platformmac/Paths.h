// Path forms and containment, the one place where paths are compared.
//
// The standardised form is lexical: "." and ".." segments and repeated or
// trailing slashes are removed without touching the disk. The resolved form
// also resolves every symbolic link: realpath of the longest prefix that
// exists, with the rest appended. Containment compares whole components,
// never text, so "/a/bc" does not lie inside "/a/b".
// All functions are pure (resolved() reads the disk) and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murnvale::paths {

// Lexical form; an absolute path stays absolute ("/.." is "/"), a relative one relative ("" stays "").
std::string standardized(std::string_view path);
// Standardised, with every symbolic link on the existing part resolved.
std::string resolved(std::string_view path);

// Components of an absolute path, the first being "/"; of a relative path, its segments.
std::vector<std::string> components(std::string_view path);
// The path of components (the first may be "/").
std::string join(const std::vector<std::string>& components, std::size_t count);

bool isAbsolute(std::string_view path);
// Both are standardised first. Equal paths lie inside each other.
bool isInside(std::string_view item, std::string_view folder);
bool isStrictlyInside(std::string_view item, std::string_view folder);
// The same on component lists.
bool hasPrefix(const std::vector<std::string>& item, const std::vector<std::string>& prefix);

// Base + relative part, standardised ("a/b" relative parts allowed).
std::string appending(std::string_view base, std::string_view relative);
std::string lastComponent(std::string_view path);
std::string parent(std::string_view path);
// Text after the last "." of the last component; none for ".name" or a trailing dot.
std::string extension(std::string_view path);
std::string lowercasedExtension(std::string_view path);
// The last component without its extension.
std::string stem(std::string_view path);

// ASCII lower-casing is enough for the fixed names compared here; full Unicode elsewhere.
std::string lowercased(std::string_view text);
bool endsWith(std::string_view text, std::string_view suffix);
bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace murnvale::paths

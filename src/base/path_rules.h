#ifndef PW_BASE_PATH_RULES_H_
#define PW_BASE_PATH_RULES_H_

#include <initializer_list>
#include <string>
#include <string_view>

// Lexical path rules, independent of the platform the program runs on: the
// Windows rules (both separators, volume names, backslashes written) and the
// slash rules (the only separator is "/"). fs::clean picks one of them.
namespace pw {

// Cleans a Windows path lexically, the one reading of a path that the
// cache's checks (within, safePath) and the files agree on: the volume
// name (drive letter, \\host\share, \\?\..., \??\..., \\.\...) is kept, runs
// of separators become one, "." elements go, ".." removes the element before
// it (never climbing above a root), a trailing separator goes except after a
// root, the result has backslashes and is "." when it would be empty. A result
// that would turn into a drive or device path gets ".\" or "\." in front.
std::string cleanWindowsPath(std::string_view path);
// Cleans a path with "/" as the only separator, by the same rules.
std::string cleanSlashPath(std::string_view path);

// Joins the non-empty elements and cleans the result ("" when none is left)
// by the Windows rules (an element after one ending in ":"
// is appended without a separator; leading separators of an element after a
// separator are dropped so that no UNC prefix appears).
std::string joinWindowsPath(std::initializer_list<std::string_view> elements);
// Joins the non-empty elements with "/" and cleans the result, or "".
std::string joinSlashPath(std::initializer_list<std::string_view> elements);

// The lexical parent (everything before the last separator, cleaned), by
// the Windows rules and by the slash rules.
std::string dirWindowsPath(std::string_view path);
std::string dirSlashPath(std::string_view path);

using CleanFunction = std::string (*)(std::string_view);

// True when `target` is `base` or lies below it, after cleaning both with
// `clean`: the cleaned target equals the cleaned base or begins with it and
// `separator`. Bytes are compared as they are, letter case included.
bool withinClean(std::string_view base, std::string_view target, CleanFunction clean, char separator);
inline bool withinWindows(std::string_view base, std::string_view target) {
  return withinClean(base, target, cleanWindowsPath, '\\');
}
inline bool withinSlash(std::string_view base, std::string_view target) {
  return withinClean(base, target, cleanSlashPath, '/');
}

// Whether Windows would take a path element for something other than a
// plain file or folder of that name: a device (CON, PRN, AUX, NUL, COM0 to
// COM9, LPT0 to LPT9, also with a superscript digit, CONIN$, CONOUT$) in any
// letter case, alone or before an extension (Windows drops the spaces before
// the dot: "nul .txt" is NUL too); an element holding ":" (a drive or a data
// stream) or a character that Windows refuses in names (< > " | ? * and the
// control characters); or one ending in "." or " ", which Windows strips, so
// that "a." would open "a". The empty element is none of these.
bool isWindowsUnsafeName(std::string_view element);
// Whether any element of `path`, split at "/" and the backslash, is such a
// name.
bool hasWindowsUnsafeName(std::string_view path);

// The test every request path passes before it is joined to a directory:
// non-empty, beginning with "/", no backslash, no NUL, no ".." anywhere (even
// inside a name), clean by the slash rules apart from one trailing "/", and no
// element that Windows would open as a device or stream or under another
// name (isWindowsUnsafeName). The last rule holds on every platform: the
// cache is the same add-in's on each, and such names cannot be served on
// Windows, the system's home.
bool safePath(std::string_view path);

// The relative path inside a content directory for a request path: one
// leading "/" removed and every "/" replaced by `separator`.
std::string requestRelPath(std::string_view path, char separator);

}  // namespace pw

#endif  // PW_BASE_PATH_RULES_H_

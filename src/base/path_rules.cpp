#include "base/path_rules.h"

#include <algorithm>

#include "base/strings.h"

namespace pw {
namespace {

bool isWindowsSeparator(char c) { return c == '/' || c == '\\'; }
bool isSlash(char c) { return c == '/'; }

using SeparatorTest = bool (*)(char);

// The output of a clean: a prefix of the input for as long as it agrees with
// the input, a copy from the first byte that differs. Whether it ever differed
// decides whether the Windows guard against new volume names applies.
class CleanOutput {
 public:
  explicit CleanOutput(std::string_view input) : input_(input) {}

  void append(char c) {
    if (!copied_) {
      if (size_ < input_.size() && input_[size_] == c) {
        ++size_;
        return;
      }
      copy_.assign(input_.substr(0, size_));
      copied_ = true;
    }
    copy_.push_back(c);
    ++size_;
  }
  void truncate(size_t size) {
    size_ = size;
    if (copied_) copy_.resize(size);
  }
  void prepend(std::string_view prefix) {
    if (!copied_) {
      copy_.assign(input_.substr(0, size_));
      copied_ = true;
    }
    copy_.insert(0, prefix);
    size_ += prefix.size();
  }
  char at(size_t i) const { return copied_ ? copy_[i] : input_[i]; }
  size_t size() const { return size_; }
  bool copied() const { return copied_; }
  std::string_view view() const { return copied_ ? std::string_view(copy_) : input_.substr(0, size_); }

 private:
  std::string_view input_;
  std::string copy_;
  size_t size_ = 0;
  bool copied_ = false;
};

// The lexical clean shared by both rule sets, applied to a path without its
// volume name: separators, "." and ".." elements, "." for an empty result.
CleanOutput cleanElements(std::string_view path, SeparatorTest isSeparator, char separator) {
  CleanOutput out(path);
  const size_t n = path.size();
  const bool rooted = n > 0 && isSeparator(path[0]);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." must stop: after the root or a leading "../.."
  if (rooted) {
    out.append(separator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out.at(w))) --w;
        out.truncate(w);
      } else if (!rooted) {
        if (out.size() > 0) out.append(separator);
        out.append('.');
        out.append('.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && out.size() != 0)) out.append(separator);
      for (; r < n && !isSeparator(path[r]); ++r) out.append(path[r]);
    }
  }
  if (out.size() == 0) out.append('.');
  return out;
}

std::string fromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `s` begins with `prefix`, ignoring letter case and treating both
// separators alike; a longer `s` must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isWindowsSeparator(prefix[i])) {
      if (!isWindowsSeparator(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isWindowsSeparator(s[prefix.size()]);
}

// Length of a UNC volume: up to the second separator from `start` on.
size_t uncLength(std::string_view path, size_t start) {
  int count = 0;
  for (size_t i = start; i < path.size(); ++i) {
    if (isWindowsSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// A host or share named "." or ".." is no volume: "\\..\..\a" is the
// rooted path "\a", so ".." cannot smuggle a share into a path.
bool isDotElement(std::string_view e) { return e == "." || e == ".."; }

size_t plainUncLength(std::string_view path) {
  const size_t end = uncLength(path, 2);
  std::string_view volume = path.substr(2, end - 2);
  size_t sep = 0;
  while (sep < volume.size() && !isWindowsSeparator(volume[sep])) ++sep;
  if (isDotElement(volume.substr(0, sep))) return 0;
  if (sep < volume.size() && isDotElement(volume.substr(sep + 1))) return 0;
  return end;
}

// Length of the volume name of a Windows path: "c:", "\\host\share",
// "\\?\UNC\host\share" (also with "\\." or "\??"), or a device prefix
// with its first element ("\\?\c:").
size_t windowsVolumeLength(std::string_view path) {
  // "\:" is a rooted path to the name ":", as Windows reads it; taken for a
  // drive, "\..\:" would clean to "\:" and then to "\:.", another name.
  if (path.size() >= 2 && path[1] == ':' && !isWindowsSeparator(path[0])) return 2;
  if (path.empty() || !isWindowsSeparator(path[0])) return 0;
  // Device paths to a share keep the host and the share in the volume.
  for (std::string_view device : {"\\\\.\\UNC", "\\\\?\\UNC", "\\??\\UNC"}) {
    if (hasPrefixFold(path, device)) return uncLength(path, device.size() + 1);
  }
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (isWindowsSeparator(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isWindowsSeparator(path[1])) return plainUncLength(path);
  return 0;
}

// A relative result must not read as a drive ("a/../c:" gives ".\c:") or as
// a device path ("\a\..\??\x" gives "\.\??\x").
void guardRelativeResult(CleanOutput& out) {
  std::string_view s = out.view();
  for (char c : s) {
    if (isWindowsSeparator(c)) break;
    if (c == ':') {
      out.prepend(".\\");
      return;
    }
  }
  if (s.size() >= 3 && isWindowsSeparator(s[0]) && s[1] == '?' && s[2] == '?') out.prepend("\\.");
}

// The names of Windows devices; COM and LPT take a digit, a superscript one
// included, as Windows counts them.
bool isWindowsDeviceName(std::string_view name) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalFoldAscii(name, device)) return true;
  }
  if (name.size() < 4 || !(equalFoldAscii(name.substr(0, 3), "COM") || equalFoldAscii(name.substr(0, 3), "LPT"))) {
    return false;
  }
  std::string_view number = name.substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";  // ¹ ² ³ in UTF-8
}

}  // namespace

std::string cleanWindowsPath(std::string_view original) {
  const size_t volumeLength = windowsVolumeLength(original);
  std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    // A share or device volume alone is its own root. A "." appended to
    // "\??\x" would name another object and, cleaned again, grow to
    // "\??\x.."; such a base would contain none of its own files.
    bool deviceOrShare = isWindowsSeparator(original[0]) &&
                         (isWindowsSeparator(original[1]) || hasPrefixFold(original, "\\??"));
    if (volumeLength > 1 && deviceOrShare) return fromSlash(std::string(original));
    return std::string(original) + ".";
  }
  CleanOutput out = cleanElements(path, isWindowsSeparator, '\\');
  // Only a changed path can have become a drive or device path.
  if (volumeLength == 0 && out.copied()) guardRelativeResult(out);
  std::string result(original.substr(0, volumeLength));
  result += out.view();
  return fromSlash(std::move(result));
}

std::string cleanSlashPath(std::string_view path) {
  return std::string(cleanElements(path, isSlash, '/').view());
}

std::string joinWindowsPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  char last = 0;
  for (std::string_view e : elements) {
    if (joined.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (isWindowsSeparator(last)) {
      // No UNC prefix may grow out of elements that are not UNC paths.
      while (!e.empty() && isWindowsSeparator(e.front())) e.remove_prefix(1);
      // "\" followed by "??" would read as a device path.
      if (joined.size() == 1 && e.starts_with("??") && (e.size() == 2 || isWindowsSeparator(e[2]))) {
        joined += ".\\";
      }
    } else if (last == ':') {
      // "c:" joined to "f" stays relative to the drive: "c:f".
    } else {
      joined += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      joined += e;
      last = e.back();
    }
  }
  return joined.empty() ? std::string() : cleanWindowsPath(joined);
}

std::string joinSlashPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : cleanSlashPath(joined);
}

std::string dirWindowsPath(std::string_view path) {
  const size_t volumeLength = windowsVolumeLength(path);
  std::string volume = fromSlash(std::string(path.substr(0, volumeLength)));
  size_t end = path.size();
  while (end > volumeLength && !isWindowsSeparator(path[end - 1])) --end;
  std::string dir = cleanWindowsPath(path.substr(volumeLength, end - volumeLength));
  // A UNC volume alone is its own parent.
  if (dir == "." && volumeLength > 2) return volume;
  return volume + dir;
}

std::string dirSlashPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return cleanSlashPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

bool withinClean(std::string_view base, std::string_view target, CleanFunction clean, char separator) {
  const std::string b = clean(base);
  const std::string t = clean(target);
  if (t == b) return true;
  if (!t.starts_with(b)) return false;
  // A root ("\", "c:\", "/") already ends in the separator.
  if (!b.empty() && b.back() == separator) return true;
  return t.size() > b.size() && t[b.size()] == separator;
}

bool isWindowsUnsafeName(std::string_view element) {
  if (element.empty()) return false;
  for (char c : element) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view(":<>\"|?*").find(c) != std::string_view::npos) {
      return true;
    }
  }
  if (element.back() == '.' || element.back() == ' ') return true;
  // A device name stays one with any extension and with spaces before it.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return isWindowsDeviceName(base);
}

bool hasWindowsUnsafeName(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isWindowsSeparator(path[i])) {
      if (isWindowsUnsafeName(path.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool safePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (path.find("..") != std::string_view::npos) return false;
  const std::string cleaned = cleanSlashPath(path);
  if (cleaned != path && cleaned + "/" != path) return false;
  return !hasWindowsUnsafeName(path);
}

std::string requestRelPath(std::string_view path, char separator) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rel(path);
  std::replace(rel.begin(), rel.end(), '/', separator);
  return rel;
}

}  // namespace pw

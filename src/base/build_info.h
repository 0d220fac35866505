#ifndef PW_BASE_BUILD_INFO_H_
#define PW_BASE_BUILD_INFO_H_

namespace pw {

// The program's identifier: "quillfen-pagewick".
extern const char* const kAppName;
// The build's version string ("1.2.6" unless the build sets another).
extern const char* const kBuildVersion;
// The add-in's name where a command is given none: the name it is
// registered under and the name its releases carry.
extern const char* const kDefaultAddinName;
// The default upstream base URL, a build setting.
extern const char* const kDefaultUpstream;

}  // namespace pw

#endif  // PW_BASE_BUILD_INFO_H_

/*
 * Defines the program's fixed identifying strings, two of them taken from build macros.
 */
#include "base/build_info.h"

namespace pw {

const char* const kAppName = "quillfen-pagewick";
const char* const kBuildVersion = PW_BUILD_VERSION;
const char* const kDefaultAddinName = "kavinorwps";
const char* const kDefaultUpstream = PW_DEFAULT_UPSTREAM;

}  // namespace pw

#ifndef PW_BASE_FILE_MODES_H_
#define PW_BASE_FILE_MODES_H_

namespace pw {

// The permission bits of what the program makes (where the system has
// them): files readable by everyone and written by their owner alone,
// directories likewise.
inline constexpr int kFileMode = 0644;
inline constexpr int kDirMode = 0755;

}  // namespace pw

#endif  // PW_BASE_FILE_MODES_H_

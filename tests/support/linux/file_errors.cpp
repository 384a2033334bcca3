#include "support/file_errors.hpp"

namespace nolt::testing {

// Written out rather than asked of the C library, so that the file layer's own formatting
// is checked against them.
FileFailure missing_file() { return {"No such file or directory", "No such file or directory (os error 2)"}; }
FileFailure missing_folder() { return missing_file(); }
FileFailure folder_read() { return {"it is a folder, not a regular file", "it is a folder, not a regular file"}; }

}  // namespace nolt::testing

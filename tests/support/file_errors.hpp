#pragma once
// The system's own reasons for the file failures tests provoke, in the two forms the
// programs show them: an errno value's glibc text on Linux; on Windows the system's
// message for the Windows code, whose wording differs between Windows versions, languages
// and Wine. One half per system (support/linux/, support/windows/).
#include <string>

namespace nolt::testing {

struct FileFailure {
    std::string message;  // the error code's message: "No such file or directory"
    std::string text;     // as file::error_text shows it: "No such file or directory (os error 2)"
};

// Opening a file that does not exist (ENOENT; ERROR_FILE_NOT_FOUND).
FileFailure missing_file();
// Creating a file in a folder that does not exist (ENOENT; ERROR_PATH_NOT_FOUND).
FileFailure missing_folder();
// Reading a folder as a file: the file layer's own error on both systems
// (file::not_a_file_error(NotAFile::Folder)).
FileFailure folder_read();

}  // namespace nolt::testing

// The model's words for the codes the programs meet, Windows' own (English): an error reads
// the same in a test here as on a Windows machine that speaks English. A code the programs
// can meet and this table lacks prints "Unknown error": every code this layer returns, and
// every one the programs name, has its line.
#include "platform/system_message.hpp"

namespace nolt::platform {

namespace {

const char* win32_message(std::uint32_t code) {
    switch (code) {
        case 1: return "Incorrect function.";
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 6: return "The handle is invalid.";
        case 13: return "The data is invalid.";
        case 17: return "The system cannot move the file to a different disk drive.";
        case 19: return "The media is write protected.";
        case 31: return "A device attached to the system is not functioning.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        case 33: return "The process cannot access the file because another process has locked a portion of the file.";
        case 50: return "The request is not supported.";
        case 53: return "The network path was not found.";
        case 67: return "The network name cannot be found.";
        case 87: return "The parameter is incorrect.";
        case 109: return "The pipe has been ended.";
        case 111: return "The file name is too long.";
        case 112: return "There is not enough space on the disk.";
        case 120: return "This function is not supported on this system.";
        case 122: return "The data area passed to a system call is too small.";
        case 123: return "The filename, directory name, or volume label syntax is incorrect.";
        case 126: return "The specified module could not be found.";
        case 127: return "The specified procedure could not be found.";
        case 128: return "There are no child processes to wait for.";
        case 161: return "The specified path is invalid.";
        case 183: return "Cannot create a file when that file already exists.";
        case 193: return "%1 is not a valid Win32 application.";
        case 206: return "The filename or extension is too long.";
        case 223: return "The file size exceeds the limit allowed and cannot be saved.";
        case 231: return "All pipe instances are busy.";
        case 232: return "The pipe is being closed.";
        case 233: return "No process is on the other end of the pipe.";
        case 234: return "More data is available.";
        case 259: return "No more data is available.";
        case 267: return "The directory name is invalid.";
        case 336: return "An operation is not supported on a directory.";
        case 535: return "There is a process on other end of the pipe.";
        case 681: return "The create operation stopped after reaching a symbolic link.";
        case 995: return "The I/O operation has been aborted because of either a thread exit or an application request.";
        case 1063: return "The service process could not connect to the service controller.";
        case 1066: return "The service has returned a service-specific error code.";
        case 1168: return "Element not found.";
        case 1231:
            return "The network location cannot be reached. For information about network troubleshooting, see "
                   "Windows Help.";
        case 1300: return "Not all privileges or groups referenced are assigned to the caller.";
        case 1305: return "The revision level is unknown.";
        case 1307: return "This security ID may not be assigned as the owner of this object.";
        case 1313: return "A specified privilege does not exist.";
        case 1314: return "A required privilege is not held by the client.";
        case 1337: return "The security ID structure is invalid.";
        case 1753: return "There are no more endpoints available from the endpoint mapper.";
        case 1920: return "The file cannot be accessed by the system.";
        case 4390: return "The file or directory is not a reparse point.";
        case 5010: return "The object already exists.";
        case 0x80004005u: return "Unspecified error";                                    // E_FAIL
        case 0x80092009u: return "Cannot find the requested object.";                    // CRYPT_E_NO_MATCH
        case 0x80096010u: return "The digital signature of the object did not verify.";  // TRUST_E_BAD_DIGEST
        case 0x800B0100u: return "No signature was present in the subject.";             // TRUST_E_NOSIGNATURE
        case 0x800B010Cu: return "A certificate was explicitly revoked by its issuer.";   // CERT_E_REVOKED
        case 0x80320003u: return "The filter does not exist.";                           // FWP_E_FILTER_NOT_FOUND
        case 0x80320007u: return "The sublayer does not exist.";                         // FWP_E_SUBLAYER_NOT_FOUND
        case 0x80320009u: return "The object already exists.";                           // FWP_E_ALREADY_EXISTS
        case 0x80320035u: return "The parameter is incorrect.";                          // FWP_E_INVALID_PARAMETER
        default: return nullptr;
    }
}

}  // namespace

std::optional<std::string> system_message(std::uint32_t code) {
    if (const char* message = win32_message(code)) return std::string(message);
    return std::nullopt;
}

}  // namespace nolt::platform

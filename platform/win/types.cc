/*
 * Turns numeric Windows error codes into English text and into base::Error values. TableErrorText
 * works from a constant table alone, without asking Windows, so a code gets the same answer on
 * every call. Errno builds a plain error from a code, and PathError puts the operation and path in
 * front of the message and wraps the error that Errno makes. Both get their words from ErrorText
 * and not straight from the table, so an edit to the table changes their messages only where
 * ErrorText draws on it.
 */
#include "platform/win/types.h"

#include <fmt/format.h>

namespace win {

namespace {

// One row of kMessages. It stays a plain aggregate of a number and a pointer so that the table can
// be constexpr and its rows written as brace lists, in the order code, then text. Swapping or
// inserting fields would mean rewriting the rows. The unnamed namespace keeps the type local to
// this source file, so another Message in win elsewhere does not clash with it.
struct Message {
  // The search key, held in decimal as Windows documents its system error codes. Each code should
  // have a single row: the search stops at the first match, so a second row for the same code
  // would never be reached.
  uint32_t code;
  // Points at a string literal, which lives as long as the program, so nothing owns or frees it.
  // It must not be null, because TableErrorText builds a std::string from it. A text can span
  // lines: the one for 1005 has a carriage return and line feed in the middle, though none at its
  // end.
  const char* text;
};

// As FormatMessageW words them on an English Windows, without the final line end.
constexpr Message kMessages[] = {
    {1, "Incorrect function."},                                                   // ERROR_INVALID_FUNCTION
    {2, "The system cannot find the file specified."},                            // ERROR_FILE_NOT_FOUND
    {3, "The system cannot find the path specified."},                            // ERROR_PATH_NOT_FOUND
    {4, "The system cannot open the file."},                                      // ERROR_TOO_MANY_OPEN_FILES
    {5, "Access is denied."},                                                     // ERROR_ACCESS_DENIED
    {6, "The handle is invalid."},                                                // ERROR_INVALID_HANDLE
    {8, "Not enough memory resources are available to process this command."},   // ERROR_NOT_ENOUGH_MEMORY
    {13, "The data is invalid."},                                                 // ERROR_INVALID_DATA
    {14, "Not enough memory resources are available to complete this operation."},  // ERROR_OUTOFMEMORY
    {15, "The system cannot find the drive specified."},                          // ERROR_INVALID_DRIVE
    {17, "The system cannot move the file to a different disk drive."},           // ERROR_NOT_SAME_DEVICE
    {18, "There are no more files."},                                             // ERROR_NO_MORE_FILES
    {19, "The media is write protected."},                                        // ERROR_WRITE_PROTECT
    {21, "The device is not ready."},                                             // ERROR_NOT_READY
    {23, "Data error (cyclic redundancy check)."},                                // ERROR_CRC
    {27, "The drive cannot find the sector requested."},                          // ERROR_SECTOR_NOT_FOUND
    {29, "The system cannot write to the specified device."},                     // ERROR_WRITE_FAULT
    {30, "The system cannot read from the specified device."},                    // ERROR_READ_FAULT
    {31, "A device attached to the system is not functioning."},                  // ERROR_GEN_FAILURE
    {32, "The process cannot access the file because it is being used by another process."},  // ERROR_SHARING_VIOLATION
    {33, "The process cannot access the file because another process has locked a portion of the file."},  // ERROR_LOCK_VIOLATION
    {38, "Reached the end of the file."},                                         // ERROR_HANDLE_EOF
    {39, "The disk is full."},                                                    // ERROR_HANDLE_DISK_FULL
    {50, "The request is not supported."},                                        // ERROR_NOT_SUPPORTED
    {53, "The network path was not found."},                                      // ERROR_BAD_NETPATH
    {64, "The specified network name is no longer available."},                   // ERROR_NETNAME_DELETED
    {67, "The network name cannot be found."},                                    // ERROR_BAD_NET_NAME
    {80, "The file exists."},                                                     // ERROR_FILE_EXISTS
    {87, "The parameter is incorrect."},                                          // ERROR_INVALID_PARAMETER
    {109, "The pipe has been ended."},                                            // ERROR_BROKEN_PIPE
    {110, "The system cannot open the device or file specified."},                // ERROR_OPEN_FAILED
    {112, "There is not enough space on the disk."},                              // ERROR_DISK_FULL
    {120, "This function is not supported on this system."},                      // ERROR_CALL_NOT_IMPLEMENTED
    {121, "The semaphore timeout period has expired."},                           // ERROR_SEM_TIMEOUT
    {122, "The data area passed to a system call is too small."},                 // ERROR_INSUFFICIENT_BUFFER
    {123, "The filename, directory name, or volume label syntax is incorrect."},  // ERROR_INVALID_NAME
    {126, "The specified module could not be found."},                            // ERROR_MOD_NOT_FOUND
    {127, "The specified procedure could not be found."},                         // ERROR_PROC_NOT_FOUND
    {145, "The directory is not empty."},                                         // ERROR_DIR_NOT_EMPTY
    {161, "The specified path is invalid."},                                      // ERROR_BAD_PATHNAME
    {170, "The requested resource is in use."},                                   // ERROR_BUSY
    {183, "Cannot create a file when that file already exists."},                 // ERROR_ALREADY_EXISTS
    {203, "The system could not find the environment option that was entered."},  // ERROR_ENVVAR_NOT_FOUND
    {206, "The filename or extension is too long."},                              // ERROR_FILENAME_EXCED_RANGE
    {230, "The pipe state is invalid."},                                          // ERROR_BAD_PIPE
    {231, "All pipe instances are busy."},                                        // ERROR_PIPE_BUSY
    {232, "The pipe is being closed."},                                           // ERROR_NO_DATA
    {233, "No process is on the other end of the pipe."},                         // ERROR_PIPE_NOT_CONNECTED
    {234, "More data is available."},                                             // ERROR_MORE_DATA
    {258, "The wait operation timed out."},                                       // WAIT_TIMEOUT
    {259, "No more data is available."},                                          // ERROR_NO_MORE_ITEMS
    {267, "The directory name is invalid."},                                      // ERROR_DIRECTORY
    {535, "There is a process on other end of the pipe."},                        // ERROR_PIPE_CONNECTED
    {536, "Waiting for a process to open the other end of the pipe."},            // ERROR_PIPE_LISTENING
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},  // ERROR_OPERATION_ABORTED
    {996, "Overlapped I/O event is not in a signaled state."},                    // ERROR_IO_INCOMPLETE
    {997, "Overlapped I/O operation is in progress."},                            // ERROR_IO_PENDING
    {1005, "The volume does not contain a recognized file system.\r\nPlease make sure that all required file "
           "system drivers are loaded and that the volume is not corrupted."},   // ERROR_UNRECOGNIZED_VOLUME
    {1008, "An attempt was made to reference a token that does not exist."},      // ERROR_NO_TOKEN
    {1053, "The service did not respond to the start or control request in a timely fashion."},  // ERROR_SERVICE_REQUEST_TIMEOUT
    {1056, "An instance of the service is already running."},                     // ERROR_SERVICE_ALREADY_RUNNING
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
           "associated with it."},                                                // ERROR_SERVICE_DISABLED
    {1060, "The specified service does not exist as an installed service."},      // ERROR_SERVICE_DOES_NOT_EXIST
    {1061, "The service cannot accept control messages at this time."},           // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
    {1062, "The service has not been started."},                                  // ERROR_SERVICE_NOT_ACTIVE
    {1063, "The service process could not connect to the service controller."},   // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    {1072, "The specified service has been marked for deletion."},                // ERROR_SERVICE_MARKED_FOR_DELETE
    {1073, "The specified service already exists."},                              // ERROR_SERVICE_EXISTS
    {1117, "The request could not be performed because of an I/O device error."},  // ERROR_IO_DEVICE
    {1168, "Element not found."},                                                 // ERROR_NOT_FOUND
    {1223, "The operation was canceled by the user."},                            // ERROR_CANCELLED
    {1300, "Not all privileges or groups referenced are assigned to the caller."},  // ERROR_NOT_ALL_ASSIGNED
    {1307, "This security ID may not be assigned as the owner of this object."},  // ERROR_INVALID_OWNER
    {1313, "A specified privilege does not exist."},                              // ERROR_NO_SUCH_PRIVILEGE
    {1314, "A required privilege is not held by the client."},                    // ERROR_PRIVILEGE_NOT_HELD
    {1336, "The access control list (ACL) structure is invalid."},                // ERROR_INVALID_ACL
    {1337, "The security ID structure is invalid."},                              // ERROR_INVALID_SID
    {1338, "The security descriptor structure is invalid."},                      // ERROR_INVALID_SECURITY_DESCR
    {1400, "Invalid window handle."},                                             // ERROR_INVALID_WINDOW_HANDLE
    {1401, "Invalid menu handle."},                                               // ERROR_INVALID_MENU_HANDLE
    {1407, "Cannot find window class."},                                          // ERROR_CANNOT_FIND_WND_CLASS
    {1410, "Class already exists."},                                              // ERROR_CLASS_ALREADY_EXISTS
    {1418, "Thread does not have a clipboard open."},                             // ERROR_CLIPBOARD_NOT_OPEN
    {1460, "This operation returned because the timeout period expired."},        // ERROR_TIMEOUT
    {1804, "The specified datatype is invalid."},                                 // ERROR_INVALID_DATATYPE
    {4312, "The object identifier does not represent a valid object."},           // ERROR_OBJECT_NOT_FOUND
    {4390, "The file or directory is not a reparse point."},                      // ERROR_NOT_A_REPARSE_POINT
};

}  // namespace

// Looks the code up in kMessages and returns a fresh string that the caller owns. It has no
// failure result: a code without a row still yields a readable sentence. For example, 5 gives
// "Access is denied.", while 7 has no row and gives "Unknown error 7.". Zero has no row either, so
// success comes out as "Unknown error 0." and callers should test for it first.
std::string TableErrorText(uint32_t code) {
  // A linear scan, so the rows' ascending order helps the reader but is not something the lookup
  // relies on. An unknown code costs a pass over the whole table.
  for (const Message& m : kMessages) {
    // The full 32 bits are compared, with no unpacking of wrapped codes. The HRESULT 0x80070005
    // carries error 5 in its low half, yet it does not match the row for 5.
    if (m.code == code) return m.text;
  }
  // Keeps the number in the text, so that an unlisted code can still be identified from a message.
  // It is printed as unsigned decimal: 0x80070005 reads "Unknown error 2147942405.". The closing
  // full stop matches the style of the table's texts.
  return fmt::format("Unknown error {}.", code);
}

// Passes the number along with its text, so the error is built from the code itself and not just
// from words. Code that needs to tell errors apart should go by the number, since texts can be
// close: 39 and 112 both speak of a full disk.
base::Error Errno(uint32_t code) { return base::Error::Windows(code, ErrorText(code)); }

// For failures where the reader needs to know what was being done and to which path. With op
// "open", path "C:\a.txt" and code 2, the message begins "open C:\a.txt: " and continues with
// ErrorText(2). Both views are copied into the new message, so they need to stay valid only during
// the call. An empty op or path is not rejected and simply leaves a gap before the space or colon.
base::Error PathError(std::string_view op, std::string_view path, uint32_t code) {
  // The op and path are arguments and not part of the format string, so braces in a folder name,
  // as in "C:\{1}", are printed as they stand. Errno(code) goes in as the wrapped error because
  // the new text holds only words; the number travels with the inner error. ErrorText therefore
  // runs twice for one failure, once here and once inside Errno.
  return base::Error::Wrap(fmt::format("{} {}: {}", op, path, ErrorText(code)), Errno(code));
}

}  // namespace win

// The local stream sockets of the administration programs and the one frame
// they carry: an 8-character length text, a type ("J" or "B"), then the body,
// all text as 4-byte little-endian wide characters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace JEXUtility {

extern const char* const local_socket_name_base;  // "/tmp/jex_socket"
extern const wchar_t* const terminate_string;     // L"\n"

constexpr size_t length_string_length_with_terminator = (8 + 1) * sizeof(wchar_t);
constexpr size_t type_string_length_with_terminator = (1 + 1) * sizeof(wchar_t);

// Most bytes after the length element that a receiver takes by default. The
// length text alone would allow 99,999,999 from any peer.
constexpr uint64_t default_max_frame_length = 32u * 1024 * 1024 + type_string_length_with_terminator;

enum MESSAGE_TYPE : int { TYPE_JSON = 1, TYPE_BINARY = 2 };
enum RECEIVE_CONDITION : int32_t { RECEIVE_LENGTH = 0, RECEIVE_TYPE = 1, RECEIVE_BODY = 2 };

// The socket file of a port (under the system root).
std::string make_local_socket_name(int port);

// Removes every socket file of the system from /tmp.
void remove_jex_socket();

// A user's own sockets (the file-access server's) live in a folder of that
// user's, open to nobody else, never in the shared /tmp itself.
std::string user_socket_folder(uid_t owner);
std::string make_user_socket_name(int port, uid_t owner);
// Makes this user's socket folder, or checks the one there: a real folder,
// owned by this user and closed to others. False when the name is held by
// anything else (for instance a folder another user made first).
bool prepare_user_socket_folder();

}  // namespace JEXUtility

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
// user's, open to nobody else, never in the shared /tmp itself: the folder
// "/tmp/jexudf-<uid>" when it is that user's and mode 0700. When anyone else
// holds that name, the user's server makes a fresh folder
// "/tmp/jexudf-<uid>.XXXXXX" (mkdtemp) instead; such a folder counts only when
// it is a real folder of that user's, mode 0700, so nobody else can plant one.
// Peers find the server's socket by that rule (see make_user_socket_name).
std::string user_socket_folder(uid_t owner);
// The socket of `owner`'s server for the port: in the folder prepared by this
// process when it is the owner's, else in "/tmp/jexudf-<uid>" when that is the
// owner's, else in the owner's fresh folder holding the newest such socket of
// the owner's. "" when there is none.
std::string make_user_socket_name(int port, uid_t owner);
// Makes or checks this user's socket folder: "/tmp/jexudf-<uid>", or a fresh
// one when that name is held by anything that is not this user's closed
// folder (for instance a folder another user made first). False only when no
// folder could be made.
bool prepare_user_socket_folder();
// Lets go of a fresh folder this process made (removed when empty).
void release_user_socket_folder();

}  // namespace JEXUtility

// Gathers the session's frame headers for the files not yet moved to the
// ones they use: frame.h (frames, kinds), request_head.h (request and
// answer heads), decoder.h (the server's reader), shell_request.h (the
// shell's requests) and transport/socket_io.h (socket reads and writes).
#pragma once

#include "session/transport/socket_io.h"
#include "session/wire/decoder.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"
#include "session/wire/shell_request.h"

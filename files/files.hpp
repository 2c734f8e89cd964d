// What the front end asks of the platform: the executable's own path, the
// standard descriptors and their I/O (io.hpp), what tells files apart
// (identity.hpp), where a name leads (walk.hpp), opening the template and
// a streamed output there (open.hpp), the lock and the checks of every
// write to a named target (lock.hpp), and replacing a file by a new one
// written beside it (replace.hpp). What fails gives back a file_failure
// (failure.hpp). The *_linux.cpp and *_windows.cpp files
// each provide all of it; the build picks one side.
#pragma once

#include "files/identity.hpp"
#include "files/io.hpp"
#include "files/lock.hpp"
#include "files/open.hpp"
#include "files/replace.hpp"
#include "files/walk.hpp"

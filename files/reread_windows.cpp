// Reading a template again on Windows: a strict run there scans its
// template exactly, once, so no version is offered; moving back to the
// start is, for the first bytes looked at before the run holds its lock.
#include <io.h>

#include "files/internal_windows.hpp"
#include "files/reread.hpp"

bool version_of_regular(int /*descriptor*/, file_version & /*version*/)
{
    return false;
}

bool rewind_descriptor(int descriptor)
{
    if (_lseeki64(descriptor, 0, SEEK_SET) != 0)
        return false;
    forget_text_reads(descriptor);
    return true;
}

long peek_at_start(int /*descriptor*/, char * /*buffer*/, unsigned long /*size*/)
{
    return -1;
}

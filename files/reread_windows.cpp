// Reading a template again on Windows: not offered, so that a strict run
// there scans its template exactly, once.
#include "files/reread.hpp"

bool version_of_regular(int /*descriptor*/, file_version & /*version*/)
{
    return false;
}

bool rewind_descriptor(int /*descriptor*/)
{
    return false;
}

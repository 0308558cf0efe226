// tallix-ifdctl: reaches the IFD handler inside a running pcscd through its control socket to
// pull a card out of a reader, put one in or type a PIN on a terminal's keypad.
#include <string>
#include <vector>

#include "ifd.h"

int main(int argc, char** argv)
{
    return tallix_ifd::RunControlClient(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}

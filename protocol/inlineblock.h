#pragma once

#include <cstddef>
#include <string>

// What the inline block of a file option (<ca>, <key>, <tls-auth>, ...) may
// hold: the encoded blocks its option reads, and nothing else. openvpn prints
// some of them whole (a CRL's text, at every start) into the management
// dialogue, whose lines reach every client and are read as its messages; so
// every line kept is a block's BEGIN or END line or its encoding, never other
// text of the file.
class InlineBlock {
public:
    enum Fault {
        Shaped,
        NotAFileOption,
        NoBlock,     // none of the kind the option reads
        NotEncoding, // a line inside a block that is not its encoding
        Empty,       // a block without encoded lines
        NotEnded,
        Outside,     // text beside the blocks, where nothing else may be
        LongLine,    // a line openvpn would read in pieces
    };

    // Puts into blocks the blocks of text that option reads, each line as it
    // stands (a CR at its end too) with a line feed. Text outside them is
    // left out or, when strict (a copy, which holds nothing else), refused.
    // Else the fault and the line of text it lies on (0: none in particular).
    static Fault shape(const std::string& option, const std::string& text, bool strict, size_t maxLine,
                       std::string& blocks, int& line);

    // What the block of option must hold, for a reason.
    static const char* expected(const std::string& option);
    // A fault, for a reason: nothing of the text is in it.
    static const char* describe(Fault fault);
};

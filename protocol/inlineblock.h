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

    // A fault, the line of the text it lies on (from 1; 0: none in
    // particular) and what is wrong with that line, said without quoting it.
    struct Finding {
        Fault fault = Shaped;
        int line = 0;
        std::string flaw; // "begins with spaces or tabs", ...
    };

    // Puts into blocks the blocks of text that option reads, each line with
    // a line feed. Unless strict (a copy, which holds only what a profile's
    // copy is made of), spaces and tabs at a line's end are left out (a CR
    // stays), and so are a byte-order mark before PEM blocks, text outside
    // the blocks and blank lines around Base64 lines alone (PKCS#12);
    // strict, any of them is refused.
    static Finding shape(const std::string& option, const std::string& text, bool strict, size_t maxLine,
                         std::string& blocks);

    // What the block of option must hold, for a reason.
    static const char* expected(const std::string& option);
    // A finding, for a reason ("has a block that is never ended (its line 3
    // begins it)"): nothing of the text is in it.
    static std::string describe(const Finding& finding);
};

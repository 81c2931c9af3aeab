#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Code signatures of executables, in place of the macOS Security framework.
//
// An executable E is signed by a text file "E.sig" beside it:
//   team-identifier: T
//   signature: B
// where B is the Base64 of the trust anchor's Ed25519 signature of
//   "pellorix-codesign-v1\n" T "\n" <64 lowercase hex digits of SHA-256(E)> "\n".
// The anchor is the Ed25519 public key in PEM at kAnchorPath (resolved for
// this machine). tools/codesign makes the .sig files.
class CodeSign {
public:
    enum Result {
        Ok = 0,
        // The process id cannot name a process.
        InvalidPid,
        // /proc/PID/exe could not be opened (no such process, no access).
        NoProcess,
        // The executable's bytes or path could not be read, or it is larger
        // than kMaxExecutableSize (EFBIG; not read at all).
        UnreadableCode,
        // No valid signature: no readable or well-formed .sig (only a
        // regular file is read: a FIFO, device or folder is not one), no
        // usable anchor, or a signature that does not verify.
        BadSignature,
        // The .sig names no team identifier.
        NoTeamIdentifier
    };

    // Details of a BadSignature result (the error number of the lookup).
    enum SignatureError {
        seNone = 0,
        seSigUnreadable = 1,
        seSigMalformed = 2,
        seAnchorUnreadable = 3,
        seMismatch = 4
    };

    struct Lookup {
        Result result = InvalidPid;
        // errno for NoProcess and UnreadableCode, a SignatureError for
        // BadSignature, 0 otherwise.
        int error = 0;
        // The verified team identifier (result Ok only).
        std::string team;
        // A short description of a failure, for the log.
        std::string reason;
    };

    static const char* const kAnchorPath;
    static const char* const kSignatureSuffix;
    static const char* const kMessagePrefix;
    // Larger executables are refused unread: hashing one would hold a check
    // for as long as the file takes to read.
    static const off_t kMaxExecutableSize;

    // The verified team identifier of the executable that process pid runs:
    // its bytes are read through /proc/PID/exe, its .sig is the one beside the
    // path that link names. The digest of a file that verified is kept by
    // the file's device, inode, size and change time: a signed program is
    // hashed once.
    static Lookup lookupProcess(int pid);

    // The verified team identifier of the executable file at path.
    static Lookup lookupFile(const std::string& path);

    // The text that the anchor key signs.
    static std::string signedMessage(const std::string& team, const std::string& hexDigest);

    // The two lines of a .sig: its team identifier and the 64 bytes of its
    // signature; false with malformed's result, error and reason otherwise
    // (NoTeamIdentifier, or BadSignature with seSigMalformed).
    static bool parseSignature(const std::string& text, std::string& team, std::vector<unsigned char>& signature,
                               Lookup& malformed);

private:
    static Lookup verify(int fd, const std::string& executablePath);
};

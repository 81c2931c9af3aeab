// Prints the entries of encrypted log files in the clear:
//   pellorix-logread --key PRIVATE.pem FILE...
// One line per entry on standard output: time stamp, process id, thread id and
// payload, separated by tabs. Entries that cannot be decrypted are printed as
// marked lines and reported on standard error; the reading goes on.
// Exit status: 0 all entries decrypted, 1 some entry could not be decrypted,
// 2 usage error or a key or file that cannot be read.
#include "log/logreader.h"
#include "util/crypto/rsacipher.h"
#include "util/nstring.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kRSAPKCS1Padding = 1;

int usage()
{
    fprintf(stderr, "usage: pellorix-logread --key PRIVATE.pem FILE...\n");
    return 2;
}

bool readFile(const std::string& path, std::string& contents)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    contents.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        contents.append(buffer, size_t(n));
    }
    close(fd);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string keyPath;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--key") {
            if (i + 1 >= argc)
                return usage();
            keyPath = argv[++i];
        } else if (arg.compare(0, 6, "--key=") == 0) {
            keyPath = arg.substr(6);
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (keyPath.empty() || files.empty())
        return usage();

    std::string pem;
    if (!readFile(keyPath, pem)) {
        fprintf(stderr, "pellorix-logread: cannot read the key file %s: %s\n", keyPath.c_str(), strerror(errno));
        return 2;
    }
    RSACipher privateKey(pem.data(), int(pem.size()), RSACipher::PRIVATE_KEY, nullptr);
    if (!privateKey.hasKey()) {
        fprintf(stderr, "pellorix-logread: %s holds no RSA private key\n", keyPath.c_str());
        return 2;
    }

    LogReader reader([&privateKey](const CharBuffer& wrapped, CharBuffer& key) {
        return privateKey.decryptData(wrapped.m_data, static_cast<unsigned long>(wrapped.m_size), kRSAPKCS1Padding,
                                      key);
    });
    bool fileError = false;
    for (const std::string& file : files) {
        std::string contents;
        if (!readFile(file, contents)) {
            fprintf(stderr, "pellorix-logread: cannot read %s: %s\n", file.c_str(), strerror(errno));
            fileError = true;
            continue;
        }
        std::string out;
        std::string err;
        reader.readLog(file, contents, out, err);
        fputs(err.c_str(), stderr);
        fwrite(out.data(), 1, out.size(), stdout);
    }
    fflush(stdout);
    if (fileError)
        return 2;
    return reader.failures() > 0 ? 1 : 0;
}

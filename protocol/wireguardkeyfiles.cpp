/*
 * Keeps the WireGuard key pair as two text files in the WireGuard folder. Their paths are rebuilt
 * from WireguardFolder::path on every call. createKeyPairIfNeeded decodes both files to judge
 * them; when either fails, it empties the folder and stores a freshly generated pair. readKeyPair
 * hands the stored texts to callers, and wipeConfigFolder empties the folder. Private key bytes
 * held in local buffers are wiped before the helpers return.
 */
#include "protocol/wireguardconnector.h"

#include "log/log.h"
#include "protocol/wireguardfolder.h"
#include "protocol/wireguardkeygen.h"
#include "util/filesystem.h"

namespace {

// A key file is usable when it holds a key's canonical text.
bool keyFileUsable(const char* path)
{
    // Missing or zero-length files fail before any read; otherwise the text read back must pass
    // keyFromBase64, the same check a freshly generated key passes.
    if (!FileSystem::FileExists(path) || FileSystem::FileSize(path) <= 0)
        return false;
    char text[WireguardKeyGen::kBase64Size];
    unsigned char key[WireguardKeyGen::kKeySize];
    bool usable = WireguardKeyGen::readKeyFromFile(path, text) && WireguardKeyGen::keyFromBase64(key, text);
    // Both buffers are wiped whatever the result, since the file checked may be the private key.
    WireguardFieldElement::memzeroExplicit(text, sizeof(text));
    WireguardFieldElement::memzeroExplicit(key, sizeof(key));
    return usable;
}

} // namespace

CString WireguardConnector::getPrivKeyFilePath()
{
    CString folder = WireguardFolder::path();
    return CString::FormatStr("%s/private", folder.m_text);
}

CString WireguardConnector::getPubKeyFilePath()
{
    CString folder = WireguardFolder::path();
    return CString::FormatStr("%s/public", folder.m_text);
}

bool WireguardConnector::createKeyPairIfNeeded()
{
    CString privatePath = getPrivKeyFilePath();
    CString publicPath = getPubKeyFilePath();
    // A cut or damaged key file is replaced, not kept because it is not empty.
    if (keyFileUsable(privatePath.m_text) && keyFileUsable(publicPath.m_text))
        return true;

    // Empties the whole folder, configuration files included, so a key file that is still usable
    // is dropped instead of being paired with a new key.
    wipeConfigFolder();
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Generating new wireguard public/private key pair");
    char privateKey[WireguardKeyGen::kBase64Size];
    char publicKey[WireguardKeyGen::kBase64Size];
    // genKeyPair may already have written the private text before failing, so that buffer is wiped
    // on this path too.
    if (!WireguardKeyGen::genKeyPair(privateKey, publicKey)) {
        WireguardFieldElement::memzeroExplicit(privateKey, sizeof(privateKey));
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Could not create the wireguard key pairs");
        return false;
    }
    CString folder = WireguardFolder::path();
    // The folder holds the private key: only root may enter it.
    bool saved = FileSystem::MakeBasePath(folder.m_text) && FileSystem::MakePath(folder.m_text, 0700) &&
                 WireguardKeyGen::saveKeyToFile(privatePath.m_text, privateKey) &&
                 WireguardKeyGen::saveKeyToFile(publicPath.m_text, publicKey);
    // The private text is wiped whether or not saving succeeded; the public text is left as it is.
    WireguardFieldElement::memzeroExplicit(privateKey, sizeof(privateKey));
    if (!saved) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Could not store the wireguard key pairs in: %s",
              folder.m_text);
        return false;
    }
    return true;
}

bool WireguardConnector::readKeyPair(char* privateKey, char* publicKey)
{
    // The caller's buffers must hold kBase64Size bytes, because readKeyFromFile zero-fills and
    // reads that many.
    if (!WireguardKeyGen::readKeyFromFile(getPrivKeyFilePath().m_text, privateKey)) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Failed to read the private key");
        return false;
    }
    if (!WireguardKeyGen::readKeyFromFile(getPubKeyFilePath().m_text, publicKey)) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Failed to read the public key");
        return false;
    }
    // A file that exists but is empty reads without error and leaves a zero first byte, so it
    // fails here.
    return privateKey[0] != 0 && publicKey[0] != 0;
}

bool WireguardConnector::wipeConfigFolder()
{
    CString folder = WireguardFolder::path();
    info(__FILE__, __FUNCTION__, __LINE__, "Cleaning the wireguard config folder '%s' up", folder.m_text);
    CString errorText;
    // Failure is only logged as a warning; the caller decides from the returned flag.
    bool cleaned = FileSystem::CleanDirectory(folder.m_text, errorText, false);
    if (!cleaned)
        warn(__FILE__, __FUNCTION__, __LINE__, "CleanWGConfigFolderCommand: error cleaning %s: %s", folder.m_text,
             errorText.m_text ? errorText.m_text : "");
    return cleaned;
}

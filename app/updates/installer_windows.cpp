// Authenticode check and the Win32 process steps of the installer.
#include "updates_io.h"

#include <QProcess>

#include <cstdlib>
#include <string>

#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#ifndef VELMARTH_INSTALLER_PUBLISHER
#error "VELMARTH_INSTALLER_PUBLISHER must name the signer of the installer"
#endif

namespace velmarth {
namespace {

// Both a failed trust check and a signer that differs from the expected publisher end in this one
// message, so the caller can't tell them apart.
constexpr const char* kSignatureFailed = "the installer's signature failed verification";

// The simple display name of the leaf certificate of the verified signer.
QString signerName(HANDLE stateData)
{
    // Walks from the trust state to signer 0 and then to element 0 of its chain, the leaf
    // certificate; a null at any step gives an empty name, which can never equal the publisher
    // checked below.
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!cert || !cert->pCert) return {};
    wchar_t name[512];
    // CertGetNameStringW counts the terminating null and returns 1 when it finds no name, so 1
    // becomes an empty string and any longer result drops its null.
    const DWORD length = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
    return length > 1 ? QString::fromWCharArray(name, int(length - 1)) : QString();
}

class WindowsInstaller final : public InstallerPlatform {
public:
    bool supported() const override { return true; }

    void verifySignature(const QString& file) override
    {
        const std::wstring path = file.toStdWString();
        WINTRUST_FILE_INFO fileInfo{};
        fileInfo.cbStruct = sizeof fileInfo;
        fileInfo.pcwszFilePath = path.c_str();
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        // Revocation is checked for every certificate in the chain, not only the leaf.
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &fileInfo;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        // The name is read while the verify state is still open, because the close call below
        // frees it.
        const QString signer = status == ERROR_SUCCESS ? signerName(data.hWVTStateData) : QString();
        data.dwStateAction = WTD_STATEACTION_CLOSE;  // frees the state data, also after a failure
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        // A file that is validly signed by anyone other than the publisher fixed at build time is
        // refused in the same way as a broken signature.
        if (status != ERROR_SUCCESS || signer != QStringLiteral(VELMARTH_INSTALLER_PUBLISHER))
            throw SignatureError(kSignatureFailed);
    }

    void startDetached(const QString& program, const QStringList& arguments) override
    {
        if (!QProcess::startDetached(program, arguments)) throw std::runtime_error("couldn't start the installer");
    }

    void exitProcess(int code) override { std::exit(code); }
};

}  // namespace

std::unique_ptr<InstallerPlatform> systemInstallerPlatform() { return std::make_unique<WindowsInstaller>(); }

}  // namespace velmarth

// Platforms without an installer of ours: install() sends the user to the
// maker's web site before anything is downloaded.
#include "updates_io.h"

namespace velmarth {
namespace {

class UnsupportedInstaller final : public InstallerPlatform {
public:
    bool supported() const override { return false; }
    void verifySignature(const QString&) override { throw SignatureError("no signature check on this platform"); }
    void startDetached(const QString&, const QStringList&) override {}
    void exitProcess(int) override {}
};

}  // namespace

std::unique_ptr<InstallerPlatform> systemInstallerPlatform() { return std::make_unique<UnsupportedInstaller>(); }

}  // namespace velmarth

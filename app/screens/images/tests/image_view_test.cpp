// The full image view and the image-sending helpers, over a real store with
// the real encryption library against a real local service.

#include "common/overlay_host.h"
#include "images/image_send.h"
#include "images/image_view.h"
#include "testing/screens_fixture.h"

#include "chat_store.h"
#include "store_fixture.h"
#include "run_task.h"

#include <QApplication>
#include <QBuffer>
#include <QMouseEvent>
#include <QFile>
#include <QFileDialog>
#include <QImageWriter>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::find;
using testing::waitUntil;
using velmarth::testing::runTask;

// Each case decodes into a 420×280 box, keeping the aspect ratio and never enlarging. 1200×900
// scales by 280/900 to 373×280, and 400×1200 scales to 93×280. Bytes that are not an image, and no
// bytes at all, give a null image.
TEST(ImageDisplay, DecodesScaledDownAndRefusesWhatItCannotShow)
{
    const struct {
        const char* what;
        QByteArray bytes;
        QSize box;
        QSize want;  // empty: refused
    } cases[] = {
        {"larger than the box", velmarth::testing::testPng(1200, 900), {420, 280}, {373, 280}},
        {"smaller stays", velmarth::testing::testPng(200, 100), {420, 280}, {200, 100}},
        {"tall", velmarth::testing::testPng(400, 1200), {420, 280}, {93, 280}},
        {"not an image", QByteArray("hello, not a picture"), {420, 280}, {}},
        {"empty", QByteArray(), {420, 280}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QImage image = decodeForDisplay(c.bytes, c.box);
        if (c.want.isValid())
            EXPECT_EQ(image.size(), c.want);
        else
            EXPECT_TRUE(image.isNull());
    }
}

TEST(ImageDisplay, APictureDeclaringMorePixelsThanTheLimitIsNotDecoded)
{
    // A BMP header that claims 40000 × 40000 at 32 bits: 6.4 GB of pixels.
    QByteArray bmp(54, '\0');
    // Writes v little-endian at offset `at`, the byte order of BMP header fields.
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, 54 + 16);
    put32(10, 54);
    put32(14, 40);
    put32(18, 40000);
    put32(22, 40000);
    bmp[26] = 1;
    bmp[28] = 32;
    bmp.append(16, '\x7f');
    EXPECT_TRUE(decodeForDisplay(bmp, {420, 280}).isNull());
}

TEST(ImageDisplay, SuggestedName) { EXPECT_EQ(suggestedImageName(1765843200123), "velmarth-1765843200123.jpg"); }

// The file dialogs open in the pictures folder, or home without one; never
// where the program was started.
TEST(ImageFileDialogs, OpenInThePicturesFolderOrHome)
{
    // HOME, XDG_CONFIG_HOME and the working directory are pointed into a temporary tree, so
    // pictureFolder and the dialogs resolve there. They are restored at the end.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString home = root.filePath("home");
    const QString started = root.filePath("started-here");
    ASSERT_TRUE(QDir().mkpath(home + "/.config") && QDir().mkpath(started));
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const QString oldCurrent = QDir::currentPath();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    QDir::setCurrent(started);

    QWidget window;
    window.show();
    // Starts a chooser coroutine without awaiting it and finds the QFileDialog that appeared as a
    // new child of the window. It reads that dialog's folder, rejects the dialog and waits for the
    // coroutine to finish.
    auto folderOpened = [&](bool saving) {
        const auto before = window.findChildren<QFileDialog*>();
        auto chosen = std::make_shared<bool>(false);
        // The search below expects the dialog to exist as soon as this call returns, with no event
        // processing in between.
        [](QWidget* context, bool saving, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            if (saving)
                co_await chooseSaveLocation(context, suggestedImageName(1));
            else
                co_await chooseImageFile(context);
            *done = true;
        }(&window, saving, chosen);
        QFileDialog* dialog = nullptr;
        for (QFileDialog* d : window.findChildren<QFileDialog*>())
            if (!before.contains(d)) dialog = d;
        if (!dialog) return QStringLiteral("no dialog");
        const QString folder = dialog->directory().absolutePath();
        dialog->reject();
        EXPECT_TRUE(waitUntil([&] { return *chosen; }));
        return folder;
    };
    // Four setups: a folder named in user-dirs.dirs, the usual Pictures folder, and home whenever
    // the pictures folder is missing, named or not.
    const struct {
        const char* what;
        const char* userDirs;  // user-dirs.dirs, or none
        bool makePictures;
        QString expected;
    } cases[] = {
        {"the named pictures folder", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", true, home + "/Bilder"},
        {"the usual pictures folder", nullptr, true, home + "/Pictures"},
        {"no pictures folder", nullptr, false, home},
        {"a named pictures folder that is gone", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", false, home},
    };
    for (const auto& c : cases) {
        // Each case starts from a clean home, with no pictures folders and no user-dirs.dirs.
        QDir(home + "/Bilder").removeRecursively();
        QDir(home + "/Pictures").removeRecursively();
        QFile::remove(home + "/.config/user-dirs.dirs");
        if (c.userDirs) {
            QFile dirs(home + "/.config/user-dirs.dirs");
            ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
            dirs.write(c.userDirs);
        }
        if (c.makePictures) {
            ASSERT_TRUE(QDir().mkpath(c.expected));
        }
        EXPECT_EQ(pictureFolder(), c.expected) << c.what;
        // The pick dialog and the save dialog are both checked against the same expected folder,
        // and neither may open where the program started.
        for (const bool saving : {false, true}) {
            const QString opened = folderOpened(saving);
            EXPECT_EQ(opened, c.expected) << c.what << (saving ? ", saving" : ", picking");
            EXPECT_NE(opened, started) << c.what;
        }
    }

    QDir::setCurrent(oldCurrent);
    qputenv("HOME", oldHome);
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

// readImageFile gives either the bytes or an error message.
TEST(ImageFileRead, ReadsSmallFilesAndNamesFailures)
{
    QTemporaryDir dir;
    const QString small = dir.filePath("small.png");
    const QByteArray png = velmarth::testing::testPng(20, 10);
    {
        QFile file(small);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    // A small file comes back byte for byte.
    const ReadImageResult read = runTask(readImageFile(small));
    ASSERT_TRUE(std::holds_alternative<QByteArray>(read));
    EXPECT_EQ(std::get<QByteArray>(read), png);

    // A missing file gives a non-empty error rather than empty bytes.
    const ReadImageResult missing = runTask(readImageFile(dir.filePath("gone.png")));
    ASSERT_TRUE(std::holds_alternative<QString>(missing));
    EXPECT_FALSE(std::get<QString>(missing).isEmpty());

    const QString huge = dir.filePath("huge.bmp");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kMaxImageFileBytes + 1));  // sparse
    }
    // One byte over kMaxImageFileBytes is refused with exactly the kImageFileTooLarge text.
    const ReadImageResult refused = runTask(readImageFile(huge));
    ASSERT_TRUE(std::holds_alternative<QString>(refused));
    EXPECT_EQ(std::get<QString>(refused), QString::fromUtf8(kImageFileTooLarge));
}

// Signs in an owner and sends one 300×200 test PNG, so the store holds a MessageImage to open. It
// then shows an 800×600 OverlayHost with empty content.
class FullImageView : public testing::ScreensTest {
protected:
    std::unique_ptr<Client> ann;
    std::unique_ptr<OverlayHost> host;
    MessageImage image;
    QTemporaryDir dir;

    void SetUp() override
    {
        testing::ScreensTest::SetUp();
        // A fatal failure in the base SetUp ends SetUp here, before anything uses the client.
        if (HasFatalFailure()) return;
        ann = owner("ann");
        ASSERT_TRUE(waitUntil([&] { return ann->store->channel && ann->store->canChatInCurrentServer(); }, 30s));
        runTask(ann->store->sendImage(velmarth::testing::testPng(300, 200)), 30s);
        const auto& held = ann->store->messages.at(ann->store->channel->id);
        ASSERT_FALSE(held.empty());
        ASSERT_TRUE(held.back().image);
        image = *held.back().image;
        host = std::make_unique<OverlayHost>();
        host->setContent(new QWidget);
        host->resize(800, 600);
        host->show();
    }
    void TearDown() override
    {
        // The host goes first, taking any open view with it, before the client whose store the
        // view uses.
        host.reset();
        ann.reset();
        testing::ScreensTest::TearDown();
    }

    // Opens the view; `closed` turns true when its task completes.
    QCoro::Task<void> open(bool allowSave, SaveLocationChooser chooser, bool* closed)
    {
        co_await showImageView(host->content(), *ann->store, image, allowSave, chooser);
        *closed = true;
    }
    QWidget* view() const { return find<QWidget>(host.get(), "imageView"); }
    // Where the test picture (plain dark cyan) shows in the view; empty until
    // it does. Only its own colour counts: the save button's text is cyan too.
    QRect pictureRect() const
    {
        if (!view()) return {};
        // Converted to RGB32 so each pixel can be read as a QRgb from the scan line.
        const QImage shown = view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb picture = QColor(Qt::darkCyan).rgb();
        // A tolerance of 2 on each channel allows for small colour changes in scaling and
        // blending.
        auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
        QRect found;
        for (int y = 0; y < shown.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
            for (int x = 0; x < shown.width(); ++x)
                if (near(qRed(line[x]), qRed(picture)) && near(qGreen(line[x]), qGreen(picture))
                    && near(qBlue(line[x]), qBlue(picture)))
                    found |= QRect(x, y, 1, 1);
        }
        return found;
    }
};

TEST_F(FullImageView, NoSaveWhereSavingIsNotAllowedADragPansAndAClickCloses)
{
    bool closed = false;
    SaveLocationChooser never = [](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    // The task is kept in `running` for the whole test while the checks below drive the view.
    auto running = open(false, never, &closed);
    ASSERT_TRUE(waitUntil([&] { return view() != nullptr; }));
    EXPECT_EQ(find<QPushButton>(view(), "saveImageButton"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !pictureRect().isEmpty(); }));
    // Its natural size, centred.
    const QRect before = pictureRect();
    // 300×200 in 800×600 keeps fit 1, so left = (800 − 300) / 2 = 250 and top = (600 − 200) / 2 =
    // 200.
    EXPECT_EQ(before, QRect(250, 200, 300, 200));
    // A drag moves the picture by what was dragged; it does not close the view.
    const QPointF from = view()->rect().center();
    // sendEvent delivers straight to the view, so the positions arrive exactly as given.
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(view(), &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    // The first move, Manhattan length 25, passes the 4 px slop; the second puts the pan at
    // (40,10) from the press point.
    send(QEvent::MouseMove, from + QPointF(20, 5), Qt::LeftButton);
    send(QEvent::MouseMove, from + QPointF(40, 10), Qt::LeftButton);
    EXPECT_EQ(pictureRect(), before.translated(40, 10));
    // The release ends a drag, so the view must stay open.
    send(QEvent::MouseButtonRelease, from + QPointF(40, 10), Qt::NoButton);
    // Closing hides the view at once; it stayed up.
    ASSERT_TRUE(view());
    EXPECT_TRUE(view()->isVisible());
    EXPECT_EQ(pictureRect(), before.translated(40, 10));
    // A press and release with no movement is a click and closes the view.
    QTest::mouseClick(view(), Qt::LeftButton, {}, view()->rect().center());
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    // After close() the view is hidden at once but deleted later, so either state is accepted.
    EXPECT_TRUE(view() == nullptr || !view()->isVisible());
}

TEST_F(FullImageView, AFailedSaveSaysSoAndTheViewStays)
{
    bool closed = false;
    // A path inside a folder that does not exist makes the save fail, which should bring up the
    // snack bar.
    const QString nowhere = dir.filePath("no-such-folder/x.jpg");
    SaveLocationChooser chooser = [nowhere](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
        co_return nowhere;
    };
    auto running = open(true, chooser, &closed);
    ASSERT_TRUE(waitUntil([&] { return view() != nullptr; }));
    auto* save = find<QPushButton>(view(), "saveImageButton");
    ASSERT_TRUE(save);
    // 16 from the top and right edges.
    EXPECT_EQ(save->geometry().top(), 16);
    // geometry().right() is left + width − 1, hence the extra 1.
    EXPECT_EQ(view()->width() - save->geometry().right() - 1, 16);
    // Nothing to save before the picture is there.
    ASSERT_TRUE(waitUntil([&] { return !pictureRect().isEmpty(); }));
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !host->snackBarTexts().isEmpty(); }));
    ASSERT_EQ(host->snackBarTexts().size(), 1);
    EXPECT_TRUE(host->snackBarTexts().front().startsWith("Couldn't save the image: "))
        << host->snackBarTexts().front().toStdString();
    // The failed save leaves no file behind.
    EXPECT_FALSE(QFile::exists(nowhere));
    EXPECT_FALSE(closed);
    QTest::keyClick(view(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
}

TEST_F(FullImageView, AnImageThatCannotBeFetchedShowsItsFailure)
{
    bool closed = false;
    MessageImage missing = image;
    // An attachment id the store cannot fetch sends loadInto to the failure label.
    missing.attachment = "no-such-attachment";
    SaveLocationChooser never = [](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    auto show = [&]() -> QCoro::Task<void> {
        co_await showImageView(host->content(), *ann->store, missing, true, never);
        closed = true;
    };
    auto running = show();
    ASSERT_TRUE(waitUntil([&] { return view() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(view(), "imageFailure") != nullptr; }));
    EXPECT_EQ(find<QLabel>(view(), "imageFailure")->text(), "couldn't load image");
    EXPECT_FALSE(closed);
    QTest::keyClick(view(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
}

}  // namespace
}  // namespace velmarth::screens

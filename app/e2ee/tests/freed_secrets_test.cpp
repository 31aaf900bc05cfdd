// What is freed while an image is sent and while the state is read at a
// start: no block handed back to the heap may still hold the picture, its
// key or the state's text. The address sanitizer's heap hooks show every
// block just before it is freed; without them there is nothing to watch.

#include "secret_json.h"
#include "e2ee_send_test_support.h"

#include "http_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
// The sanitizer runtime supplies these two entry points. They are declared only where
// __SANITIZE_ADDRESS__ is set, and every use below sits under the same condition.
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace velmarth {
namespace {

using testing::Device;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// Everything freed while a watch is on, in one text, from every thread.
class FreedBlocks {
public:
    // This is fixed at compile time. Without the hooks, each test skips rather than passing with
    // nothing watched.
    static bool available()
    {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
    }

    FreedBlocks()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The hooks are installed once per process, by the first watch, through a static local.
        // The call returns nonzero on success, so every later watch rechecks that first result.
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        EXPECT_TRUE(installed);
#endif
        // Clearing under the lock keeps a free on another thread from appending while the old text
        // is emptied; such a free may have passed its watching check just before the last watch
        // stopped.
        std::lock_guard lock(mutex());
        text().clear();
        watching().store(true);
    }
    ~FreedBlocks() { watching().store(false); }

    // Stops watching; answers whether any freed block held `secret`.
    bool held(const QByteArray& secret)
    {
        // Watching stops before the search. The temporary from toStdString is freed while the lock
        // is held, and if watching were still on, onFree would try to take the same mutex on the
        // same thread.
        watching().store(false);
        std::lock_guard lock(mutex());
        return text().find(secret.toStdString()) != std::string::npos;
    }

private:
    // The watch's state is kept in function-local statics. They exist from their first call on,
    // whatever the order of static setup, so the hooks can reach them on any thread.
    static std::atomic<bool>& watching()
    {
        static std::atomic<bool> on{false};
        return on;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    // Both hooks are needed to install either.
    static void onMalloc(const volatile void*, size_t) {}
    static void onFree(const volatile void* block)
    {
#if defined(__SANITIZE_ADDRESS__)
        // The watch's own growth frees blocks too.
        thread_local bool inside = false;
        // Growing the text can free its old buffer, which calls onFree again on this thread. The
        // flag drops that call, which would otherwise lock the mutex this thread already holds.
        if (!block || inside || !watching().load()) return;
        inside = true;
        {
            std::lock_guard lock(mutex());
            // The copy takes the block's whole allocated size as the sanitizer reports it, not
            // only the bytes its owner last wrote.
            const size_t size = __sanitizer_get_allocated_size(block);
            text().append(static_cast<const char*>(const_cast<const void*>(block)), size);
            // A zero byte between blocks keeps a secret with no zero byte from matching across the
            // seam of two neighbouring blocks.
            text().push_back('\0');
        }
        inside = false;
#else
        (void)block;
#endif
    }
};

const QString kServer = QStringLiteral("s1");
const QString kChannel = QStringLiteral("c1");

TEST(FreedSecrets, SendingAnImageLeavesNeitherThePictureNorItsKeyInFreedMemory)
{
    if (!FreedBlocks::available()) GTEST_SKIP() << "needs the address sanitizer's heap hooks";
    testing::ensureCryptoLib();
    HttpFixture service;
    service.setHandler([](const HttpRequest& r) {
        const QByteArray line = r.method + ' ' + r.path();
        // Only these three requests get a real answer; any other request gets a 500.
        if (line == "GET /api/servers/s1/mls/messages") return HttpReply::json(200, "[]");
        if (line == "POST /api/servers/s1/mls/messages") return HttpReply::json(200, R"({"seq":11})");
        if (line == "POST /api/servers/s1/attachments") return HttpReply::json(200, R"({"id":"a1"})");
        return HttpReply::json(500, R"({"error":"unexpected"})");
    });
    Device device(service.url());
    // This gives the device its own group for s1 without asking the service.
    device.holdAlone(kServer);

    QByteArray picture;
    // Ten entries of 21 bytes, ninety of 22 and a hundred of 23 make 4490 bytes of recognisable
    // text.
    for (int i = 0; i < 200; ++i) picture += "cloudberry picture " + QByteArray::number(i) + ' ';
    // The marker is copied before the watch starts and stays alive past the checks, so its own
    // buffer is never among the freed blocks.
    const QByteArray marker = picture.left(40);
    FreedBlocks freed;
    const MessageImage sent =
        runTask(device->sendImage(kServer, kChannel, std::move(picture), 640, 480, QStringLiteral("t1")));
    // The key comes back as base64. Both that text and the 32 raw bytes it decodes to are searched
    // for.
    const QByteArray keyText = sent.key.toLatin1();
    const QByteArray key = QByteArray::fromBase64(keyText);
    ASSERT_EQ(key.size(), 32);

    // The first call stops the watch; the next two search the same recorded text.
    EXPECT_FALSE(freed.held(marker));
    EXPECT_FALSE(freed.held(keyText));
    EXPECT_FALSE(freed.held(key));
}

TEST(FreedSecrets, ReadingTheStateLeavesNoPartOfItsTextInFreedMemory)
{
    if (!FreedBlocks::available()) GTEST_SKIP() << "needs the address sanitizer's heap hooks";
    testing::ensureCryptoLib();
    Device writer(QStringLiteral("http://127.0.0.1:1"));
    writer.holdAlone(kServer);
    // A long message, as the history holds it, and the device state.
    const QString said = QStringLiteral("persimmon ").repeated(60);
    writer->_histories[kServer].messages.push_back(Message{.id = MlsE2ee::_messageId(kServer, 3),
                                                           .channelId = kChannel,
                                                           .authorId = QStringLiteral("u2"),
                                                           .authorUsername = QStringLiteral("bob"),
                                                           .content = said,
                                                           .createdAt = UtcTime::fromMicros(1'800'000'000'000'000),
                                                           .seq = 3,
                                                           .edited = false,
                                                           .image = std::nullopt});
    // The state is written before any watch starts, and its device_state string is pulled out so
    // that a piece of it can be searched for.
    const QByteArray state = writer->_stateJson();
    const QByteArray deviceState =
        QByteArray::fromStdString(parseJson(state.toStdString())["device_state"].get<std::string>());

    Device reader(QStringLiteral("http://127.0.0.1:1"));
    // Only the frees made while _load reads are recorded. The state itself stays alive, so a match
    // can only come from a copy made during the reading.
    FreedBlocks freed;
    reader->_load(state);
    ASSERT_EQ(reader->messagesFor(kServer, kChannel).size(), 1u);

    // Thirty characters are exactly three repeats of "persimmon ".
    EXPECT_FALSE(freed.held(said.left(30).toUtf8()));
    // The bytes are taken from the middle of the device state, away from its edges.
    EXPECT_FALSE(freed.held(deviceState.mid(deviceState.size() / 2, 40)));
}

// The reader answers what the library's parser answers, for valid text and
// for text that is not JSON.
TEST(FreedSecrets, TheStateReaderReadsJsonAsTheParserDoes)
{
    const std::string valid[] = {
        R"({"version":1,"device_id":"d-1","device_state":"QUJD","servers":{"s1":{"cursor":7,"messages":[]}},"parked":{}})",
        R"( { "a" : [ 1 , -2 , 3.5e2 , 18446744073709551615 , -9223372036854775808 , 1E-3 , 0 ] } )",
        R"({"t":true,"f":false,"n":null,"nested":[[],{},[{"x":[]}]]})",
        R"({"esc":"q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u20ac \ud83d\ude00 \u0000"})",
        "{\"utf8\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xEF\xBF\xBF\"}",
        R"({"dup":1,"other":2,"dup":3})",
        "\xEF\xBB\xBF{\"bom\":1}",
        R"("just a string")",
        "42",
        "[]",
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE(text);
        // The reader must give the very document the library parser gives, including for duplicate
        // keys, a leading byte order mark and top-level scalars.
        EXPECT_EQ(e2ee_detail::SecretJsonReader(text).document(), parseJson(text));
    }
    const std::string invalid[] = {
        "",
        "{",
        R"({"a":1,})",
        R"([1,])",
        R"({"a" 1})",
        R"({a:1})",
        R"({"a":1}x)",
        R"({"a":tru})",
        R"({"a":01})",
        R"({"a":1e999})",
        R"({"a":"\x"})",
        R"({"a":"\u12"})",
        R"({"a":"\ud800"})",
        R"({"a":"\udc00"})",
        R"({"a":"\ud800\u0041"})",
        "{\"a\":\"tab\there\"}",
        "{\"a\":\"\xC0\x80\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xF4\x90\x80\x80\"}",
        "{\"a\":\"\xE2\x82\"}",
        R"({"a":"open)",
        R"({"a":"ends in a backslash\)",
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text);
        // A failure must be a FormatError from both the reader and the parser, not just any
        // exception.
        EXPECT_THROW(e2ee_detail::SecretJsonReader(text).document(), FormatError);
        EXPECT_THROW(parseJson(text), FormatError);
    }
    // Nesting far beyond any state's ends the reading rather than the stack.
    EXPECT_THROW(e2ee_detail::SecretJsonReader(std::string(300, '[') + std::string(300, ']')).document(), FormatError);
}

}  // namespace
}  // namespace velmarth

// Sending images and opening the images of messages through the store, with
// a recording encryption and a scripted image check.

#include "fake_e2ee.h"
#include "store_fixture.h"
#include "http_fixture.h"
#include "run_task.h"

#include "api.h"
#include "image_standing.h"

#include <QImage>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace velmarth {
namespace {

using testing::FakeE2ee;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;
using testing::testPng;

// Each test starts from a store wired to the HTTP fixture, already inside encrypted server s1 and
// its text channel c1, with the fake encryption in place. The handler answers the image check from
// checkReply, the standing query with a fixed body, and every other request with 404.
class StoreImages : public ::testing::Test {
protected:
    // The image check's answer.
    Json checkReply = Json{{"status", Json{{"warnings", 0}}}, {"allowed", true}, {"message", ""}, {"ticket", "t-1"}};

    testing::HttpFixture http;
    testing::StoreParts parts;
    std::unique_ptr<ChatStore> store;
    // A test that calls SetUp again first swaps in a fresh fake, because SetUp hands this pointer
    // to the new store.
    std::shared_ptr<FakeE2ee> fake = std::make_shared<FakeE2ee>();
    // Runs while the service answers the image check.
    std::function<void()> onCheck;

    void SetUp() override
    {
        http.setHandler([this](const HttpRequest& r) {
            if (r.method == "POST" && r.path() == "/api/servers/s1/images/check") {
                // The hook runs before the reply is built, so a test can act while the store is
                // still waiting on the check.
                if (onCheck) onCheck();
                return HttpReply::json(200, QByteArray::fromStdString(checkReply.dump()));
            }
            if (r.method == "GET" && r.path() == "/api/me/images")
                return HttpReply::json(200, R"({"available":true,"warnings":2,"pauses":1,"paused_until":null,
                    "revoked":false,"warnings_per_pause":3,"pause_days":7,"pauses_to_revoke":3})");
            // The 404 makes any unexpected request fail rather than pass silently.
            return HttpReply::json(404, R"({"error":"Not found"})");
        });
        store = parts.makeStore(http.url());
        ServerSummary summary;
        summary.id = "s1";
        summary.name = "Server";
        summary.role = "member";
        summary.encrypted = true;
        // The store's servers, open server and channel are set directly, so no loading requests
        // reach the fixture.
        store->servers = {summary};
        const Channel text{
            .id = "c1", .serverId = "s1", .categoryId = std::nullopt, .name = "general", .kind = "text", .position = 0};
        store->current = ServerDetail{.summary = summary, .categories = {}, .channels = {text}};
        store->channel = text;
        fake->held = {"s1"};
        store->e2ee = fake;
    }

    // Returns the first recorded check request, or null when the store never asked for one.
    const HttpRequest* checkRequest() const
    {
        for (const auto& r : http.requests())
            if (r.path() == "/api/servers/s1/images/check") return &r;
        return nullptr;
    }
};

TEST_F(StoreImages, ASentImageIsCheckedSealedAndServedFromTheCache)
{
    // Someone else's image arrived in the channel while ours was on its way:
    // it must not be mistaken for ours.
    Message theirs{.id = "e2ee-s1-8", .channelId = "c1", .authorId = "u2", .seq = 8};
    // A message by another author with its own attachment, listed by the fake for s1/c1, so the
    // refresh after sending has something that is not ours.
    theirs.image = MessageImage{.attachment = "theirs", .key = "k", .width = 5, .height = 5};
    fake->heldMessages[{"s1", "c1"}] = {theirs};
    // The fake reports this attachment id for the upload, which later lets imageFor find our bytes
    // under "mine".
    fake->nextAttachment = "mine";

    // 2000×1000 goes in; the check below expects 1600×800, the same 2:1 shape, scaled down.
    runTask(store->sendImage(testPng(2000, 1000)));

    const HttpRequest* check = checkRequest();
    ASSERT_NE(check, nullptr);
    const Json body = parseJson(check->body.toStdString());
    EXPECT_EQ(body.at("channel_id"), "c1");
    const QImage seen =
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(body.at("image").get<std::string>())));
    EXPECT_EQ(seen.size(), QSize(1600, 800));  // the service sees the prepared image, not the file
    // The only sealing call carries server, channel and the ticket "t-1" from checkReply.
    EXPECT_EQ(fake->calls, QStringList({"sendImage s1 c1 t-1"}));
    ASSERT_EQ(fake->sentImages.size(), 1u);
    // The sealed bytes match, in base64, the image the service checked.
    EXPECT_EQ(fake->sentImages[0].toBase64().toStdString(), body.at("image").get<std::string>());
    ASSERT_TRUE(store->imageStanding);
    EXPECT_EQ(store->messages.at("c1").size(), 1u);  // the list was refreshed

    // The sender's own image never downloads again.
    const QByteArray mine = runTask(store->imageFor(MessageImage{.attachment = "mine", .key = "k"}));
    EXPECT_EQ(mine, fake->sentImages[0]);
    EXPECT_FALSE(fake->calls.join(",").contains("openImage"));
    // The other author's image was listed but never opened, so it has no cache entry.
    EXPECT_EQ(store->imageCache.count("theirs"), 0u);
}

TEST_F(StoreImages, AnImageOnItsWayAtSignOutGoesNoFurther)
{
    // Each pass rebuilds the fake and the store, then counts checks against a baseline, so
    // requests from the earlier pass don't count.
    for (const bool duringCheck : {false, true}) {
        SCOPED_TRACE(duringCheck ? "during the check" : "during preparation");
        fake = std::make_shared<FakeE2ee>();
        SetUp();
        const auto checks = [this] {
            return std::count_if(http.requests().begin(), http.requests().end(),
                                 [](const HttpRequest& r) { return r.path() == "/api/servers/s1/images/check"; });
        };
        const auto checksBefore = checks();
        std::optional<QCoro::Task<void>> signOut;
        // In the check case, sign-out starts inside the handler, while the send waits for the
        // answer.
        if (duringCheck) onCheck = [&] { signOut.emplace(store->_signOutLocally()); };
        auto sending = store->sendImage(testPng(40, 30));
        // In the other case, sign-out starts before the send has run to its end, so the send
        // should stop before any check.
        if (!duringCheck) signOut.emplace(store->_signOutLocally());
        runTask(std::move(sending));
        ASSERT_TRUE(signOut);
        runTask(std::move(*signOut));
        // The hook captures this pass's locals by reference, so it is cleared before they go out
        // of scope.
        onCheck = nullptr;
        EXPECT_EQ(checks() - checksBefore, duringCheck ? 1 : 0);
        EXPECT_FALSE(store->imageStanding);
        EXPECT_FALSE(fake->calls.join(",").contains("sendImage"));
    }
}

TEST_F(StoreImages, ARefusedImageStillUpdatesTheStanding)
{
    // The refusal carries warnings but no pauses field, so the standing has to merge it with the
    // standing already held.
    checkReply = Json{{"status", Json{{"warnings", 2}, {"paused_until", nullptr}}},
                      {"allowed", false},
                      {"message", "That image breaks the rules and wasn't sent (warning 2 of 3)."},
                      {"ticket", ""}};
    ImageStanding before;
    before.pauses = 1;
    store->imageStanding = std::make_shared<const ImageStanding>(before);
    QSignalSpy changed(store.get(), &ChatStore::changed);
    try {
        runTask(store->sendImage(testPng(20, 20)));
        // Reached only if sendImage returned without throwing.
        ADD_FAILURE() << "expected ImageBlocked";
    } catch (const ImageBlocked& e) {
        EXPECT_EQ(e.message(), "That image breaks the rules and wasn't sent (warning 2 of 3).");
    }
    ASSERT_TRUE(store->imageStanding);
    EXPECT_EQ(store->imageStanding->warnings, 2);
    EXPECT_EQ(store->imageStanding->pauses, 1);  // absent from the reply: kept
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(fake->calls.isEmpty());  // nothing was sealed or uploaded
}

TEST_F(StoreImages, OnlyAnExactTrueAllows)
{
    // A string "true", the number 1 and null all count as refused; each pass sends again against
    // the changed reply.
    for (const Json& allowed : {Json("true"), Json(1), Json(nullptr)}) {
        checkReply["allowed"] = allowed;
        EXPECT_THROW(runTask(store->sendImage(testPng(20, 20))), ImageBlocked) << allowed.dump();
    }
    EXPECT_TRUE(fake->calls.isEmpty());
}

TEST_F(StoreImages, WhatCannotBeSentFailsBeforeAnyRequest)
{
    // Bytes that don't decode as an image fail first.
    EXPECT_THROW(runTask(store->sendImage("not an image")), FormatError);

    store->e2ee.reset();
    // With no encryption, the stored error text becomes the exception's message.
    store->e2eeError = QStringLiteral("The vault is locked");
    try {
        runTask(store->sendImage(testPng(20, 20)));
        ADD_FAILURE() << "sent without encryption";
    } catch (const E2eeException& e) {
        EXPECT_EQ(e.message(), "The vault is locked");
    }
    store->channel.reset();
    EXPECT_NO_THROW(runTask(store->sendImage(testPng(20, 20))));  // no channel: nothing
    // None of the three attempts reached the service.
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(StoreImages, LoadingTheStandingReplacesIt)
{
    QSignalSpy changed(store.get(), &ChatStore::changed);
    // Fetched from GET /api/me/images: warnings 2, pauses 1, and exactly one change signal.
    runTask(store->loadImageStanding());
    ASSERT_TRUE(store->imageStanding);
    EXPECT_EQ(store->imageStanding->warnings, 2);
    EXPECT_EQ(store->imageStanding->pauses, 1);
    EXPECT_EQ(changed.count(), 1);
}

// Awaits the two tasks one after the other; both were created beforehand, so they were already
// running while the first is awaited.
QCoro::Task<std::pair<QByteArray, QByteArray>> both(QCoro::Task<QByteArray> a, QCoro::Task<QByteArray> b)
{
    QByteArray first = co_await a;
    QByteArray second = co_await b;
    co_return std::make_pair(first, second);
}

TEST_F(StoreImages, TwoViewsOfOneImageShareOneFetch)
{
    fake->images["a1"] = "plain bytes";
    // openImage now sleeps on the manual clock, keeping the first fetch pending while the second
    // view asks.
    fake->slowOpenImage = parts.clock;
    const MessageImage image{.attachment = "a1", .key = "k", .width = 1, .height = 1};
    QCoro::Task<QByteArray> first = store->imageFor(image);
    QCoro::Task<QByteArray> second = store->imageFor(image);
    // Advancing the clock ends the sleep shared by the one pending fetch.
    parts.clock->advance(std::chrono::seconds(1));
    const auto [a, b] = runTask(both(std::move(first), std::move(second)));
    EXPECT_EQ(a, "plain bytes");
    EXPECT_EQ(b, "plain bytes");
    EXPECT_EQ(fake->calls, QStringList({"openImage s1 a1"}));
}

TEST_F(StoreImages, AFailedFetchIsTriedAgainByTheNextRequest)
{
    const MessageImage image{.attachment = "a1", .key = "k", .width = 1, .height = 1};
    // The fake holds no bytes for a1, so opening it throws, and the failure is not cached.
    EXPECT_THROW(runTask(store->imageFor(image)), std::runtime_error);
    EXPECT_EQ(store->imageCache.count("a1"), 0u);
    fake->images["a1"] = "plain bytes";
    EXPECT_EQ(runTask(store->imageFor(image)), "plain bytes");
    EXPECT_EQ(fake->calls.count("openImage s1 a1"), 2);
    EXPECT_EQ(runTask(store->imageFor(image)), "plain bytes");
    EXPECT_EQ(fake->calls.count("openImage s1 a1"), 2);  // a finished fetch is kept
}

}  // namespace
}  // namespace velmarth

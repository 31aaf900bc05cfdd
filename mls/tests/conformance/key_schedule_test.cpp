/*
 * Checks the epoch key schedule and the PSK secret against the key-schedule and psk_secret vectors
 * for the implemented cipher suite. For each key-schedule case the group context is rebuilt
 * locally and compared byte for byte. EpochSecrets::derive then turns the running init secret,
 * commit secret, context and PSK secret into every epoch secret, and the new init_secret is
 * carried into the next epoch. The PSK test builds external PreSharedKeyIDs and requires the list
 * form and the lookup form of psk_secret to agree with the vector.
 */
#include "mls/key_schedule.h"
#include "mls/psk.h"
#include "mls/tls.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace mls::conformance {
namespace {

// GroupContext (RFC 9420 §8.1) with empty extensions.
Bytes group_context(ByteView group_id, uint64_t epoch, ByteView tree_hash, ByteView confirmed_transcript_hash)
{
    // Fields go in GroupContext order: version, cipher suite, group id, epoch, tree hash,
    // confirmed transcript hash, extensions. Any change in order or width breaks the comparison
    // with the vector's group_context.
    tls::Writer w;
    w.u16(1);  // mls10
    w.u16(crypto::kCipherSuite);
    w.opaque(group_id);
    w.u64(epoch);
    w.opaque(tree_hash);
    w.opaque(confirmed_transcript_hash);
    w.opaque({});
    return w.take();
}

TEST(Conformance, KeySchedule)
{
    const Json cases = load("key-schedule.json");
    size_t ran = 0;
    size_t epochs = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const Json& c = cases[index];
        if (other_suite("key-schedule.json", index, c)) continue;
        SCOPED_TRACE("case " + std::to_string(index));
        const Bytes group_id = hex(c, "group_id");
        Bytes init_secret = hex(c, "initial_init_secret");
        // The epoch is not read from the vector. It counts up from 0 and goes into the group
        // context, so the epochs must be listed in order.
        uint64_t epoch = 0;
        for (const Json& e : c.at("epochs")) {
            SCOPED_TRACE("epoch " + std::to_string(epoch));
            const Bytes context =
                group_context(group_id, epoch, hex(e, "tree_hash"), hex(e, "confirmed_transcript_hash"));
            EXPECT_EQ(to_hex(context), e.at("group_context").get<std::string>());

            const EpochSecrets s =
                EpochSecrets::derive(init_secret, hex(e, "commit_secret"), context, hex(e, "psk_secret"));
            // Pairs each vector key with the field of s it must match; s lives for this whole
            // epoch iteration, so the pointers stay valid through the loop below.
            const std::pair<const char*, const Bytes*> expected[] = {
                {"joiner_secret", &s.joiner_secret},
                {"welcome_secret", &s.welcome_secret},
                {"init_secret", &s.init_secret},
                {"sender_data_secret", &s.sender_data_secret},
                {"encryption_secret", &s.encryption_secret},
                {"exporter_secret", &s.exporter_secret},
                {"epoch_authenticator", &s.epoch_authenticator},
                {"external_secret", &s.external_secret},
                {"confirmation_key", &s.confirmation_key},
                {"membership_key", &s.membership_key},
                {"resumption_psk", &s.resumption_psk},
            };
            for (const auto& [key, value] : expected) {
                EXPECT_EQ(to_hex(*value), e.at(key).get<std::string>()) << key;
            }
            // A joiner reaches the same epoch from the joiner secret alone.
            EXPECT_EQ(EpochSecrets::from_joiner(s.joiner_secret, context, hex(e, "psk_secret")).encode(), s.encode());
            EXPECT_EQ(to_hex(s.external_key_pair().public_key), e.at("external_pub").get<std::string>());

            // The label is a string like the README says, even though it
            // looks like hex: its characters are the label.
            const Json& x = e.at("exporter");
            EXPECT_EQ(
                to_hex(s.exporter(x.at("label").get<std::string>(), hex(x, "context"), x.at("length").get<size_t>())),
                x.at("secret").get<std::string>());

            // This epoch's init_secret is the input to the next epoch's derive, so one wrong epoch
            // makes every later epoch of the case fail too.
            init_secret = s.init_secret;
            ++epoch;
        }
        // After the loop, epoch equals the number of epochs in this case; the sum is printed after
        // the report.
        epochs += epoch;
        ++ran;
    }
    report("key-schedule.json", ran, cases.size());
    std::cout << "[conformance] key-schedule.json: " << epochs << " epoch(s) checked" << std::endl;
}

// External PSKs chained into psk_secret, each with its own nonce.
TEST(Conformance, PskSecret)
{
    const Json cases = load("psk_secret.json");
    size_t ran = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const Json& c = cases[index];
        if (other_suite("psk_secret.json", index, c)) continue;
        SCOPED_TRACE("case " + std::to_string(index));
        std::vector<PreSharedKeyID> ids;
        std::vector<Bytes> psks;
        for (const Json& p : c.at("psks")) {
            PreSharedKeyID id;
            id.psktype = PSKType::external;
            id.psk_id = hex(p, "psk_id");
            id.psk_nonce = hex(p, "psk_nonce");
            ids.push_back(std::move(id));
            psks.push_back(hex(p, "psk"));
        }
        EXPECT_EQ(to_hex(psk_secret(ids, psks)), c.at("psk_secret").get<std::string>());
        // The same secret when the PSKs are found by id.
        const PskLookup lookup = [&](const PreSharedKeyID& id) -> std::optional<Bytes> {
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == id) return psks[i];
            return std::nullopt;
        };
        EXPECT_EQ(to_hex(psk_secret(ids, lookup)), c.at("psk_secret").get<std::string>());
        ++ran;
    }
    report("psk_secret.json", ran, cases.size());
}

}  // namespace
}  // namespace mls::conformance

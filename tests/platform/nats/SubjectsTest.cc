#include "platform/nats/Subjects.h"

#include <gtest/gtest.h>

#include "QueueManager/Platform/NatsNotifier.h"

namespace W4Notifier::nats {
namespace {

struct SubjectRow {
  const char* subject;
  ParsedSubject parsed;
};

const ObjectTypes kServer = static_cast<ObjectTypes>(29);
const ObjectTypes kQueue = static_cast<ObjectTypes>(7);
const ObjectTypes kControl = kControlObjectType;

TEST(NatsSubjectsTest, WritesAndReadsBackEachForm) {
  const SubjectRow rows[] = {
      {"qm.r.c1.29.4294967295.10", {eSubjectKind::kRequest, "c1", kServer, 0xFFFFFFFFu, 10, u""}},
      {"qm.r.A-b_9.7.0.-3", {eSubjectKind::kRequest, "A-b_9", kQueue, 0, -3, u""}},
      {"qm.c.op.32333.4294967295.2", {eSubjectKind::kControl, "op", kControl, kAllObjects, 2, u""}},
      {"qm.n.7.12.0._", {eSubjectKind::kNotification, "", kQueue, 12, 0, u""}},
      {"qm.n.7.12.5.QueueMonitor",
       {eSubjectKind::kNotification, "", kQueue, 12, 5, u"QueueMonitor"}},
      {"qm.n.7.12.5.a%2Eb%20c_d-e", {eSubjectKind::kNotification, "", kQueue, 12, 5, u"a.b c_d-e"}},
      {"qm.n.7.12.5.%5F", {eSubjectKind::kNotification, "", kQueue, 12, 5, u"_"}},
      {"qm.n.7.12.5.%25%3E%2A", {eSubjectKind::kNotification, "", kQueue, 12, 5, u"%>*"}},
      {"qm.n.7.12.5.%C3%A9", {eSubjectKind::kNotification, "", kQueue, 12, 5, u"\u00e9"}},
  };
  for (const SubjectRow& row : rows) {
    SCOPED_TRACE(row.subject);
    const ParsedSubject& p = row.parsed;
    const std::string written =
        p.kind != eSubjectKind::kNotification
            ? RequestSubject("qm", p.client, p.type, p.objectId, p.eventCode)
            : NotificationSubject("qm", p.type, p.objectId, p.eventCode, p.name);
    EXPECT_EQ(written, row.subject);
    EXPECT_EQ(ParseSubject("qm", row.subject), p);
  }
}

TEST(NatsSubjectsTest, RefusesWhatNoWriterProduces) {
  const char* rows[] = {
      "qm",                       // root only
      "qmx.r.c.29.1.10",          // another root that starts alike
      "other.r.c.29.1.10",        // another root
      "qm.r.29.1.10",             // no client
      "qm.r.c*.29.1.10",          // a client that is no token
      "qm.r.c.32333.1.10",        // the control type under requests
      "qm.c.c.29.1.10",           // another type under control requests
      "qm.x.29.1.10",             // unknown kind
      "qm.r.c.29.1",              // too few tokens
      "qm.r.c.29.1.10.name",      // a request has no name
      "qm.n.29.1.10",             // a notification has one
      "qm.r.c.029.1.10",          // leading zero
      "qm.r.c.29.-1.10",          // negative object id
      "qm.r.c.29.4294967296.10",  // object id out of range
      "qm.r.c.29.1.-0",           // minus zero
      "qm.r.c.29.1.+5",           // plus sign
      "qm.r.c.29..10",            // empty token
      "qm.n.7.1.0.",              // empty name token
      "qm.n.7.1.0.%2",            // cut escape
      "qm.n.7.1.0.%2e",           // lower-case hex
      "qm.n.7.1.0.%41",           // escaped plain character
      "qm.n.7.1.0.%ZZ",           // not hex
      "qm.n.7.1.0.%FF",           // invalid UTF-8
      "qm.n.7.1.0.a.b",           // a dot inside the name
  };
  for (const char* subject : rows) {
    EXPECT_EQ(ParseSubject("qm", subject), std::nullopt) << subject;
  }
}

TEST(NatsSubjectsTest, SubscriptionsAndRoots) {
  EXPECT_EQ(SubscriptionSubject("a.b", kQueue, 12, 0), "a.b.n.7.12.0.*");
  EXPECT_EQ(SubscriptionSubject("a.b", kQueue, kAllObjects, 0), "a.b.n.7.*.0.*");
  EXPECT_EQ(AllRequestsSubject("a.b"), "a.b.r.>");
  EXPECT_EQ(ParseSubject("a.b", "a.b.r.x.7.1.2"),
            (ParsedSubject{eSubjectKind::kRequest, "x", kQueue, 1, 2, u""}));
  for (const char* root : {"qm", "site-1.qm_test", "A9"}) {
    EXPECT_TRUE(IsValidRoot(root)) << root;
  }
  for (const char* root : {"", ".", "qm.", ".qm", "q m", "qm.*", "qm.>", "q%m"}) {
    EXPECT_FALSE(IsValidRoot(root)) << root;
  }
}

// Answers go only strictly under the inbox of the subject's client.
TEST(NatsSubjectsTest, ClientsAndTheirInboxes) {
  const struct {
    const char* subject;
    const char* client;  // RequestClient
    bool inboxOfC;       // IsInboxOf("qm", "c", subject)
  } rows[] = {
      {"qm.r.c.29.1.10", "c", false}, {"qm.c.c.probe", "c", false},
      {"qm.r.c*.probe", "", false},   {"qm.n.7.1.0._", "", false},
      {"qm.i.c.u.1", "", true},       {"qm.i.c.renegotiated", "", true},
      {"qm.i.c", "", false},          {"qm.i.cx.u.1", "", false},
      {"qm.i.c.>", "", false},        {"qm.i.c.u.*", "", false},
      {"qm.i.c..1", "", false},       {"qmx.i.c.u.1", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RequestClient("qm", row.subject), row.client) << row.subject;
    EXPECT_EQ(IsInboxOf("qm", "c", row.subject), row.inboxOfC) << row.subject;
  }
  std::string longest(kMaxClientLength, 'a');
  EXPECT_TRUE(IsValidClient(longest));
  EXPECT_FALSE(IsValidClient(longest + "a"));
}

// What libnats may be given, and how a URL is shown: never with the secret.
TEST(NatsUrlTest, ChecksAndRedacts) {
  const struct {
    const char* url;
    const char* error;  // a part of NatsUrlError's reason; "" when valid
    const char* shown;
  } rows[] = {
      {"nats://127.0.0.1:4222", "", "nats://127.0.0.1:4222"},
      {"tls://u:s3cret@host-1.example:1", "", "tls://host-1.example:1"},
      {"nats://s3cret@[::1]:65535", "", "nats://[::1]:65535"},
      {"NATS://u:s3@cret@h", "", "NATS://h"},
      {" ", "blank", " "},
      {"nats://u:s3cret@h :1", "blank", "nats://h :1"},
      {"nats://u:s3cret@h\n", "control", "nats://h?"},
      {"nats://h:0", "port", "nats://h:0"},
      {"nats://h:65536", "port", "nats://h:65536"},
      {"nats://h:", "empty port", "nats://h:"},
      {"http://u:s3cret@h", "scheme", "http://h"},
      {"u:s3cret@h:4222", "scheme", "h:4222"},
      {"nats://h/path", "invalid character", "nats://h/path"},
      {"nats://", "no host", "nats://"},
      {"nats://[::1:4222", "unclosed", "nats://[::1:4222"},
  };
  for (const auto& row : rows) {
    const std::string error = NatsUrlError(row.url);
    EXPECT_EQ(error.empty(), *row.error == '\0') << row.url << ": " << error;
    EXPECT_NE(error.find(row.error), std::string::npos) << row.url << ": " << error;
    EXPECT_EQ(RedactNatsUrl(row.url), row.shown) << row.url;
  }
  EXPECT_EQ(RedactNatsUrls({"nats://a:s3cret@h:1", "tls://h2"}), "nats://h:1,tls://h2");
  EXPECT_EQ(SplitNatsUrls(" nats://a:1, ,nats://b "),
            (std::vector<std::string>{"nats://a:1", "nats://b"}));
}

}  // namespace
}  // namespace W4Notifier::nats

#pragma once

// The NATS notifier: the same connection contract as the in-process notifier,
// carried by a NATS server, so that the library and its server can run in
// separate processes. A library built without libnats has these functions
// too: those that would use NATS throw CNotifierException saying so (see
// IsNatsAvailable).
//
// Requests go to "<root>.r.<client>.<object type>.<object id>.<event>"
// (".c." for the control object type), replies to the client's inbox
// "<root>.i.<client>.…", notifications to
// "<root>.n.<object type>.<object id>.<event>.<event name>"; the payload is
// the message's byte form. A rejection is a reply that carries the header
// kRejectedHeader. The layout lets a NATS server's permissions confine each
// client to its own subjects (README, "NATS deployment").

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QueueManager/Export.h"
#include "QueueManager/Platform/InProcessNotifier.h"
#include "QueueManager/Platform/Message.h"
#include "QueueManager/Platform/Notifier.h"

namespace W4Notifier {

/// The reply header that marks a rejection (no header: success).
inline constexpr const char* kRejectedHeader = "Qm-Rejected";
/// The request header that says how many milliseconds the requester waits for
/// the answer (decimal), so that a server in between waits as long.
inline constexpr const char* kWaitHeader = "Qm-Wait";
/// The last token of the subject "<root>.i.<client>.<token>" on which a
/// server in between (a bus bridge) tells a client's connections that the
/// server renegotiated it: their subscribers are then told, as after a
/// reconnection.
inline constexpr const char* kRenegotiatedToken = "renegotiated";

/// The environment variable naming the NATS server URL(s), separated by commas;
/// the root is read from kNatsRootVariable (default "qm"), the identity from
/// the variables NatsOptionsHelp lists.
inline constexpr const char* kNatsUrlVariable = "QM_NATS_URL";
inline constexpr const char* kNatsRootVariable = "QM_NATS_ROOT";

/// How to reach the NATS servers, and who to be there. A value type. Secrets
/// (password, token) are never written to traces, messages or exceptions.
struct CNatsOptions {
  /// Server URLs ("nats://host[:port]", "tls://host[:port]"); the client picks
  /// among them and moves to another when one fails. Credentials in a URL
  /// ("nats://user:password@host", "nats://token@host") are taken as `user`
  /// and `password` or `token` (when those are empty) and never shown.
  std::vector<std::string> urls;
  /// First tokens of every subject, per deployment: dot-separated tokens of
  /// [A-Za-z0-9_-].
  std::string root = "qm";
  /// The client token of the request and inbox subjects (one token of
  /// [A-Za-z0-9_-], at most 64 bytes): what the NATS permissions of this
  /// client name. Empty: a random one per connection. Connections sharing a
  /// token share the server's state for them.
  std::string client;
  /// Where replies come: "<root>.i.<client>" or a subject under it (empty:
  /// the former). A server answers nowhere else.
  std::string inboxPrefix;
  /// The connection's name in the NATS server's monitoring (empty: none).
  std::string name;
  /// Authentication: at most one of user/password, token, nkey, credentials.
  ///@{
  std::string user;
  std::string password;
  std::string token;
  ///@}
  /// An nkey: its public key and the file holding its seed.
  ///@{
  std::string nkeyPublic;
  std::string nkeySeedFile;
  ///@}
  /// A credentials file (a user JWT and its nkey seed).
  std::string credentialsFile;
  /// TLS: on when `secure`, when a URL says "tls://", or when a CA or a client
  /// certificate is given. The servers' certificates are checked against
  /// `caFile` (empty: the system's CAs) and, when `tlsHost` is set, against
  /// that host name rather than the URL's; `certFile` and `keyFile` (both or
  /// neither) are the client's certificate chain and key.
  ///@{
  bool secure = false;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string tlsHost;
  ///@}
  /// A dead server is noticed after about pingIntervalMs * (maxPingsOut + 1).
  ///@{
  std::uint32_t pingIntervalMs = 1000;
  int maxPingsOut = 2;
  ///@}
  /// Reconnection is attempted forever, this far apart plus a random jitter.
  ///@{
  std::uint32_t reconnectWaitMs = 250;
  std::uint32_t reconnectJitterMs = 100;
  ///@}
  /// A connect gives up after this long for each server listed, even against
  /// a server that accepts and then says nothing; so does a flush.
  std::uint32_t connectTimeoutMs = 2000;
  /// true: the servers are tried in the order of `urls` (a preferred server
  /// first, the others as fall-backs); false: in random order, which spreads
  /// clients over them.
  bool urlsInOrder = false;
  /// Notifications received and not yet delivered, at most. Beyond that they
  /// are dropped and the subscribers renegotiated, as after a lost
  /// connection: a subscriber too slow for the traffic reloads its state
  /// rather than fall ever further behind (or exhaust the memory).
  std::size_t maxQueuedNotifications = 65536;
  /// The same bound in bytes (payload and subject of the queued
  /// notifications): a blocked subscriber costs at most this much memory.
  std::size_t maxQueuedBytes = std::size_t{64} << 20;
  /// A responder announces its instance (a random number chosen when it
  /// starts) this often, and once when it starts (0: only then); a client
  /// that hears of a new one renegotiates its subscribers.
  std::uint32_t announceIntervalMs = 1000;
};

/// A connection's figures since it was made. A value type.
struct CNatsStatistics {
  /// Reconnections after a connection was lost.
  ///@{
  std::uint64_t reconnects = 0;
  ///@}
  /// Dropped for want of room (maxQueuedNotifications, maxQueuedBytes).
  std::uint64_t droppedNotifications = 0;
  /// Notifications received and waiting for the delivery thread.
  ///@{
  std::uint64_t pendingMessages = 0;
  std::uint64_t pendingBytes = 0;
  ///@}
  /// Round trip to the server in microseconds; -1 while disconnected.
  /// The round trip to the server in microseconds (-1 while disconnected), and the messages and
  /// bytes received and sent.
  ///@{
  std::int64_t roundTripMicroseconds = -1;
  std::uint64_t messagesIn = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t messagesOut = 0;
  std::uint64_t bytesOut = 0;
  ///@}
};

/// Whether the library was built with NATS. Without it, the functions below
/// that would reach, configure or parse NATS throw CNotifierException naming
/// the missing NATS; ConnectConfiguredDefault does so only when the
/// environment names a server; the statistics are those of a connection that
/// is not a NATS one.
QM_EXPORT bool IsNatsAvailable();

/// Connects to NATS. Throws CNotifierException when the options are invalid or
/// no server answers. The connection is thread-safe; it keeps the callback
/// contract of Notifier.h: one delivery thread per connection calls every
/// callback, in arrival order, with no notifier lock held. Subscribers are
/// renegotiated after a reconnection, after notifications were dropped (see
/// maxQueuedNotifications), when a request found nobody serving the root
/// and a responder is back (checked every reconnectWaitMs), and when a
/// responder instance it never heard of speaks (see CNatsResponder): a server
/// that went away and came back has lost what it sent meanwhile. Messages
/// beyond the NATS server's max_payload travel in parts.
QM_EXPORT std::shared_ptr<CNotifierConnection> ConnectNats(const CNatsOptions& options);

/// How many notifications `connection` dropped for want of room (see
/// maxQueuedNotifications) since it was made; 0 for a connection that is not
/// a NATS one. Thread-safe.
QM_EXPORT std::uint64_t DroppedNotifications(const CNotifierConnection& connection);

/// The figures of `connection`; all zero (the round trip -1) for a
/// connection that is not a NATS one. With `measureRoundTrip` it waits for a
/// ping's answer from the server. Thread-safe.
QM_EXPORT CNatsStatistics NatsStatistics(const CNotifierConnection& connection,
                                         bool measureRoundTrip = true);

/// Whether `root` can be CNatsOptions::root.
QM_EXPORT bool IsValidNatsRoot(std::string_view root);

/// The options named by the environment (kNatsUrlVariable, kNatsRootVariable
/// and the identity, see ApplyNatsEnvironment), or nothing when
/// kNatsUrlVariable is unset or empty. Throws CNotifierException as
/// ApplyNatsEnvironment does.
QM_EXPORT bool NatsOptionsFromEnvironment(CNatsOptions& options);

/// Sets the identity fields of `options` (client, user, secrets, TLS, ...) that
/// the environment names. A secret may come from a file named by the
/// variable's "_FILE" form (QM_NATS_PASSWORD_FILE). Throws CNotifierException
/// when a named file cannot be read.
QM_EXPORT void ApplyNatsEnvironment(CNatsOptions& options);

/// Applies the command-line option `flag` ("--nats-user", ...: see
/// NatsOptionsHelp) with `value` to `options`. Returns false when `flag` is not
/// one of them; sets `error` when `value` does not do (a secret file that
/// cannot be read).
QM_EXPORT bool ApplyNatsFlag(CNatsOptions& options, std::string_view flag, std::string_view value,
                             std::string& error);
/// The command-line options and environment variables of the identity, for a
/// program's usage text.
QM_EXPORT std::string NatsOptionsHelp();

/// One identity option of the command line, for a program's own parser. A
/// plain value; the texts are static.
struct CNatsFlag {
  const char* flag;      ///< "--nats-user", ...: what ApplyNatsFlag takes
  const char* variable;  ///< the environment variable of the same setting
  const char* argument;  ///< what the value is: "FILE" when it names a file
  const char* help;      ///< one line on the setting
  bool secret;           ///< read from the file named, which must be readable
};
/// The identity options, in the order of NatsOptionsHelp.
QM_EXPORT std::vector<CNatsFlag> NatsFlags();

/// "a,b, c" as its URLs, blanks around them dropped.
QM_EXPORT std::vector<std::string> SplitNatsUrls(std::string_view text);
/// Why `url` is not a NATS server URL: a scheme nats or tls, a host name or
/// address (IPv6 in brackets), an optional port 1..65535, optional
/// credentials, nothing else and no blanks or control characters. Empty when
/// it is one. The reason never repeats the credentials.
QM_EXPORT std::string NatsUrlError(std::string_view url);
/// `url` as it may be shown: without its credentials (also when it is not a
/// valid URL), control characters replaced.
QM_EXPORT std::string RedactNatsUrl(std::string_view url);
/// The redacted URLs, separated by commas.
QM_EXPORT std::string RedactNatsUrls(const std::vector<std::string>& urls);

/// Connects to NATS when the environment names a server, else to the
/// in-process bus, and installs the connection as the default connection.
/// Throws CNotifierException when the named server cannot be reached.
QM_EXPORT std::shared_ptr<CNotifierConnection> ConnectConfiguredDefault();

class CNatsResponder;
class CNatsRequest;

/// Reaches the sending connection of a request through the responder's
/// connection, also long after the request was answered. A value type; its
/// functions may be called from any thread, and do nothing once the responder
/// stopped.
class QM_EXPORT CNatsSenderLink {
 public:
  CNatsSenderLink() = default;
  /// Tells the sender's connections that the server renegotiated it
  /// (kRenegotiatedToken). False when the responder stopped or is
  /// disconnected.
  bool TellRenegotiated() const;

 private:
  friend class CNatsRequest;
  struct Target;
  explicit CNatsSenderLink(std::shared_ptr<const Target> target) : target_(std::move(target)) {}
  std::shared_ptr<const Target> target_;
};

/// A request as a NATS responder sees it. Reply at most once; a request sent
/// without waiting takes no reply (Reply does nothing). May be moved to and
/// answered from any thread.
class QM_EXPORT CNatsRequest {
 public:
  /// The request, and whether its sender waits for a reply.
  ///@{
  const CMessage& Message() const { return message_; }
  bool ExpectsReply() const { return !replySubject_.empty(); }
  ///@}
  /// The client token of the request's subject: who sent it, as the NATS
  /// server's permissions vouch for.
  const std::string& SenderName() const { return senderName_; }
  /// How long the requester waits for the answer (kWaitHeader); 0 when the
  /// request did not say.
  std::uint32_t WaitMilliseconds() const { return waitMs_; }
  /// Answers with `body` (its header is set from the request). Returns false
  /// when the reply could not be sent (no reply expected, already answered,
  /// responder stopped, disconnected).
  bool Reply(const CMessage& body, bool rejected = false);
  /// The way back to the sending connection after the reply.
  CNatsSenderLink SenderLink() const;

 private:
  friend class CNatsResponder;
  friend class CNatsSenderLink;
  struct Sender;
  CNatsRequest(std::weak_ptr<Sender> sender, std::string replySubject, CMessage message,
               std::string senderName = {}, std::uint32_t waitMs = 0)
      : sender_(std::move(sender)),
        replySubject_(std::move(replySubject)),
        message_(std::move(message)),
        senderName_(std::move(senderName)),
        waitMs_(waitMs) {}
  std::weak_ptr<Sender> sender_;
  std::string replySubject_;
  CMessage message_;
  std::string senderName_;
  std::uint32_t waitMs_;
};

/// Serves the requests under a root on its own NATS connection. Responders
/// that share a queue group share the requests (each goes to one of them). A
/// request whose reply subject is not under its client's inbox is dropped
/// (traced): its sender may not have replies sent to another client.
/// Each picks a random instance number when it starts, sends it with every
/// reply and notification and announces it (announceIntervalMs), so that its
/// clients notice a restart; members of one group are distinct instances, and
/// a client reloads once when it first hears of one.
/// Replies are sent at once, not batched. Thread-safe; the handler runs on the
/// responder's own delivery thread, one request at a time, and may reply later
/// from any thread.
class QM_EXPORT CNatsResponder {
 public:
  /// Handles one request; it replies through the request, now or later.
  ///@{
  using Handler = std::function<void(CNatsRequest)>;
  ///@}
  /// Throws CNotifierException when no server answers.
  CNatsResponder(const CNatsOptions& options, const std::string& queueGroup, Handler handler);
  /// Stops serving; returns after the handler's last call returned.
  /// REQUIRES: not called from inside the handler.
  ~CNatsResponder();
  CNatsResponder(const CNatsResponder&) = delete;
  CNatsResponder& operator=(const CNatsResponder&) = delete;

  /// Publishes a notification on the connection the replies go out on: a
  /// subscriber gets it before the answer to any request replied to after
  /// this call. Returns false when it could not be sent (disconnected).
  bool Publish(const CMessage& notification);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Puts an in-process bus on NATS: the bus's request handler (a scripted
/// server, the server emulator) serves the requests NATS clients send under
/// the root, and every notification published on the bus is published on
/// NATS, on the connection the answers go out on, so that a client gets the
/// notifications published before an answer ahead of it, as on the bus. Each
/// NATS client's requests reach the handler from a bus connection of its own
/// (by the client token of the request subjects); when the server renegotiates that connection
/// (CInProcessBus::DropConnection, RenegotiateConnection), the NATS client's
/// subscribers are told. Thread-safe; ends with the object.
class QM_EXPORT CNatsBusBridge {
 public:
  /// Throws CNotifierException when no server answers.
  CNatsBusBridge(const CNatsOptions& options, const std::string& queueGroup,
                 std::shared_ptr<CInProcessBus> bus);
  /// Returns after the last request was handed on and the last notification
  /// published. REQUIRES: not called from the bus's handler or a callback.
  ~CNatsBusBridge();
  CNatsBusBridge(const CNatsBusBridge&) = delete;
  CNatsBusBridge& operator=(const CNatsBusBridge&) = delete;

  /// Each client's bus connection holds two threads: at most this many are
  /// kept (the least recent goes first), and one that sent nothing for
  /// kClientIdleSeconds is freed at the next request of any client. A client
  /// whose connection cannot be made (no thread to be had) is refused.
  ///@{
  static constexpr std::size_t kMaxClients = 64;
  static constexpr unsigned kClientIdleSeconds = 600;
  ///@}

 private:
  class Forwarder;
  std::shared_ptr<Forwarder> forwarder_;
  std::unique_ptr<CNatsResponder> responder_;
};

}  // namespace W4Notifier

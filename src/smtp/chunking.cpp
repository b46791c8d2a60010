// A transaction with BDAT (RFC 3030) in a pipelined session: the content goes
// in chunks of an exact size, with no dot-stuffing and no end-of-data mark,
// and the first chunk travels in the envelope's flight, so that a message of
// one recipient takes one write and one wait.
//
// A chunk is committed only by the one marked LAST. The envelope's replies
// are therefore read before a LAST goes out to more than one recipient: a
// refused recipient fails the message, and RSET then drops the chunks
// already taken, so that nobody receives what SendMail reports as failed.

#include <array>
#include <string>
#include <vector>

#include <korvex/smtp/dialogue.h>
#include <korvex/smtp/envelope_flight.h>

namespace korvex::smtp {

using platform::Text;

namespace {

// A chunk grows to this size before it goes out; the content arrives in
// lines and blocks of at most 2048 bytes from the staged files.
constexpr std::size_t kChunkSize = 1 << 20;
// A message beyond this size gets the room of a whole chunk at once.
constexpr std::size_t kChunkRoomAtOnce = 64 * 1024;

// The writer's events, held back while the flight is built and fired once
// the envelope's replies have been read: a lock-step send fires them after
// DataAccepted, and so does this one.
class HeldEvents final : public TransportEvents {
 public:
  explicit HeldEvents(TransportEvents& target) : target_(target) {}
  void FireStatus(StatusCode code, std::int16_t progress) override {
    if (holding_) {
      held_.push_back({code, progress});
    } else {
      target_.FireStatus(code, progress);
    }
  }
  void FireResponse(const Text& reply) override { target_.FireResponse(reply); }
  // What goes out is traced as it goes, not held.
  bool TracesCommands() const override { return target_.TracesCommands(); }
  void FireCommand(const Text& line) override { target_.FireCommand(line); }
  void FireProgressSteps(std::span<const std::int16_t> values) override {
    if (!holding_) return target_.FireProgressSteps(values);
    for (const std::int16_t value : values) held_.push_back({StatusCode::kProgress, value});
  }
  void Release() {
    holding_ = false;
    for (const Held& event : held_) target_.FireStatus(event.code, event.progress);
    held_.clear();
  }

 private:
  struct Held {
    StatusCode code;
    std::int16_t progress;
  };
  TransportEvents& target_;
  bool holding_ = true;
  std::vector<Held> held_;
};

// The content's lines and blocks as BDAT carries them: unchanged, since BDAT
// needs no transparency, with the Progress events of a content line as the
// connection fires them. What becomes of the bytes is the kind's own.
class UnstuffedContent : public LineSender {
 public:
  explicit UnstuffedContent(TransportEvents& events) : events_(events) {}

  std::int16_t SendLine(Text text) override {
    const std::size_t length = text.size();
    events_.FireStatus(StatusCode::kProgress, 0);
    if (length < kLinePieceSize) {
      text.append("\r\n");
      if (!Put(text)) return 0;
    } else {
      for (std::size_t offset = 0; offset < length; offset += kLinePieceSize) {
        if (!Put(std::string_view(text).substr(offset, kLinePieceSize))) return 0;
        if (offset + kLinePieceSize >= length && !Put("\r\n")) return 0;
        events_.FireStatus(StatusCode::kProgress,
                           static_cast<std::int16_t>(static_cast<unsigned long long>(offset) * 100 / length));
      }
    }
    events_.FireStatus(StatusCode::kProgress, 100);
    return 1;
  }
  std::int16_t SendRaw(const char* bytes, std::int16_t count) override {
    return Put(std::string_view(bytes, static_cast<std::size_t>(std::max<int>(count, 0))));
  }

 protected:
  virtual std::int16_t Put(std::string_view bytes) = 0;

 private:
  TransportEvents& events_;
};

// Puts the content straight onto the connection, counting it.
class StraightContent final : public UnstuffedContent {
 public:
  StraightContent(SmtpConnection& connection, TransportEvents& events)
      : UnstuffedContent(events), connection_(connection) {}
  std::uint64_t written() const { return written_; }

 private:
  std::int16_t Put(std::string_view bytes) override {
    written_ += bytes.size();
    return connection_.SendContentPart(bytes);
  }
  SmtpConnection& connection_;
  std::uint64_t written_ = 0;
};

}  // namespace

// Gathers the content into chunks and sends each with its BDAT command.
class ChunkSender final : public UnstuffedContent {
 public:
  ChunkSender(SmtpDialogue& dialogue, EnvelopeFlight& flight, HeldEvents& events)
      : UnstuffedContent(events), dialogue_(dialogue), flight_(flight), events_(events) {}

  // Sends what is gathered with BDAT, LAST when `last`. The first chunk goes
  // with the envelope; a chunk that is not the last one makes the envelope's
  // replies be read now, before more of the message goes.
  std::int16_t Flush(bool last) {
    Text command;
    if (!envelope_sent_) {
      command = flight_.commands;
      unread_ = 1 + flight_.recipients;
    }
    command += "BDAT " + std::to_string(chunk_.size()) + (last ? " LAST" : "") + "\r\n";
    ++unread_;
    // The command and its chunk go in one flight all the same: the
    // connection gathers its sends until the next wait. The chunk is handed
    // over as it stands, not copied behind the command.
    SmtpConnection& connection = dialogue_.connection_;
    if (!connection.SendCommand(command) || !connection.SendChunk(chunk_)) return dialogue_.SocketFailure();
    chunk_.clear();
    if (!envelope_sent_) {
      envelope_sent_ = true;
      if (!last) return ReadEnvelope();
    }
    return 1;
  }

  // The envelope's replies, the events up to DataAccepted, and the writer's
  // events held until now.
  std::int16_t ReadEnvelope() {
    // The data command is the last of the flight only while its reply is
    // unread: after a refusal it is drained with the rest.
    const std::size_t chunks = unread_ - 1 - flight_.recipients;
    std::size_t unread = unread_;
    const bool ok = dialogue_.ReadEnvelopeReplies(flight_.lists, unread, chunks == 1 && last_sent_);
    envelope_read_ = true;
    unread_ = unread;
    if (!ok) return 0;
    dialogue_.events_.FireStatus(StatusCode::kDataAccepted, 0);
    events_.Release();
    return 1;
  }

  bool envelope_sent() const { return envelope_sent_; }
  bool envelope_read() const { return envelope_read_; }
  std::size_t unread() const { return unread_; }
  void set_last_sent() { last_sent_ = true; }
  bool failed() const { return failed_; }

 private:
  std::int16_t Put(std::string_view bytes) override {
    if (failed_) return 0;
    // A large message fills whole chunks: their room is taken once, not
    // grown a block at a time.
    if (chunk_.size() + bytes.size() > kChunkRoomAtOnce && chunk_.capacity() < kChunkSize + kLinePieceSize + 2) {
      chunk_.reserve(kChunkSize + kLinePieceSize + 2);
    }
    chunk_.append(bytes);
    if (chunk_.size() < kChunkSize) return 1;
    if (Flush(false)) return 1;
    failed_ = true;
    return 0;
  }

  SmtpDialogue& dialogue_;
  EnvelopeFlight& flight_;
  HeldEvents& events_;
  Text chunk_;
  bool envelope_sent_ = false;
  bool envelope_read_ = false;
  bool last_sent_ = false;
  bool failed_ = false;
  std::size_t unread_ = 0;  // replies of the flights sent, not yet read
};

std::int16_t SmtpDialogue::RunChunkedTransaction(const Envelope& envelope, ContentWriter& writer,
                                                 const Text& size_parameter) {
  if (declared_size_ && *declared_size_ > kChunkSize) {
    return RunStreamedChunk(envelope, writer, size_parameter, *declared_size_);
  }
  EnvelopeFlight flight(envelope, size_parameter, DeliveryReceiptRequested());
  EnterPhase(Phase::kMailFrom);
  events_.FireStatus(StatusCode::kSending, 0);
  if (RepliedOutOfTurn()) return 0;
  HeldEvents held(events_);
  ChunkSender chunks(*this, flight, held);

  const std::int16_t written = writer.WriteContent(chunks, held);
  if (!written) {
    // A refused envelope, found at a chunk before the last: the relay holds
    // chunks that no LAST commits, and RSET drops them.
    if (chunks.envelope_read() && outcome_.cause == DialogueOutcome::Cause::kReply) {
      Text reply;
      for (std::size_t i = chunks.unread(); i > 0; --i) {
        if (!connection_.DrainReply(reply, connection_.limits().end_of_data)) outcome_.session_lost = true;
      }
      if (!connection_.SendCommand("RSET\r\n") || !connection_.DrainReply(reply, connection_.limits().mail_from) ||
          ReplyCode(reply) != 250) {
        outcome_.session_lost = true;
      }
      return 0;
    }
    if (outcome_.cause != DialogueOutcome::Cause::kNone) return 0;
    EnterPhase(Phase::kContent);
    if (connection_.error_no() != 0) return SocketFailure();
    outcome_.cause = DialogueOutcome::Cause::kContent;
    outcome_.session_lost = true;
    return 0;
  }

  // The whole message, or its rest, with LAST; for more than one recipient
  // the envelope's replies come first, so that LAST commits only a message
  // that every recipient was accepted for.
  const bool one_flight = !chunks.envelope_sent() && flight.recipients <= 1;
  if (!chunks.envelope_sent() && !one_flight) {
    if (!chunks.Flush(false)) return 0;
  }
  chunks.set_last_sent();
  if (!chunks.Flush(true)) return 0;
  if (!chunks.envelope_read() && !chunks.ReadEnvelope()) return 0;

  // The chunks' replies: the last one stands where the reply to the
  // end-of-data mark stands.
  EnterPhase(Phase::kEndOfData);
  events_.FireStatus(StatusCode::kSending, 0);
  for (std::size_t i = chunks.unread(); i > 1; --i) {
    Text reply;
    if (!connection_.DrainReply(reply, connection_.limits().end_of_data)) return SocketFailure();
    if (ReplyCode(reply) != 250) {
      ReplyFailure(std::move(reply));
      DrainFlight(i - 1, false);
      return 0;
    }
  }
  Text reply;
  if (!connection_.ReadReply(reply, connection_.limits().end_of_data)) return SocketFailure();
  if (ReplyCode(reply) != 250) return ReplyFailure(std::move(reply));
  events_.FireStatus(StatusCode::kAccepted, 0);
  return 1;
}

std::int16_t SmtpDialogue::RunStreamedChunk(const Envelope& envelope, ContentWriter& writer, const Text& size_parameter,
                                            std::uint64_t size) {
  // One wait more than the small message's single flight, and in return no
  // byte of a large message goes before every recipient was accepted, and
  // none of it is gathered in memory.
  EnvelopeFlight flight(envelope, size_parameter, DeliveryReceiptRequested());
  EnterPhase(Phase::kMailFrom);
  events_.FireStatus(StatusCode::kSending, 0);
  if (RepliedOutOfTurn()) return 0;
  if (!connection_.SendCommand(flight.commands)) return SocketFailure();
  std::size_t unread = 1 + flight.recipients;
  if (!ReadEnvelopeReplies(flight.lists, unread, false)) return 0;
  events_.FireStatus(StatusCode::kDataAccepted, 0);

  if (!connection_.SendCommand("BDAT " + std::to_string(size) + " LAST\r\n")) return SocketFailure();
  EnterPhase(Phase::kContent);
  StraightContent content(connection_, events_);
  const std::int16_t written = writer.WriteContent(content, events_);
  if (!written || content.written() != size) {
    // The relay counts the bytes of the chunk: a message cut short, or one
    // that came out longer than it was counted (a staged file changed in
    // between), leaves the session out of step.
    outcome_.session_lost = true;
    if (connection_.error_no() != 0) return SocketFailure();
    outcome_.cause = DialogueOutcome::Cause::kContent;
    return 0;
  }
  // The chunk has gone whole: its line before the relay's reply to it, as
  // the end-of-data mark brings it.
  connection_.TraceContentSent();

  EnterPhase(Phase::kEndOfData);
  events_.FireStatus(StatusCode::kSending, 0);
  Text reply;
  if (!connection_.ReadReply(reply, connection_.limits().end_of_data)) return SocketFailure();
  if (ReplyCode(reply) != 250) return ReplyFailure(std::move(reply));
  events_.FireStatus(StatusCode::kAccepted, 0);
  return 1;
}

}  // namespace korvex::smtp

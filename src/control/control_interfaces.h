#pragma once
// The control's typed interfaces beside dispatch, for a C++ host that holds
// the control through the module (framework::ObjectRef::Query): what
// automation does not carry. Everything else a host does with the control
// goes through its dispatch interface, its connection point
// (framework::EventSource) and its persistence
// (framework::PersistentProperties).

#include <cstdint>

#include <korvex/control/send_account.h>
#include <korvex/message/prepared_message.h>

namespace korvex {

// What the last send came to, in more words than ErrorText, for a host that
// reports failures in its own frame.
class LastSendReport {
 public:
  virtual ~LastSendReport() = default;
  // The control's account of its last send (a call of SendMail from an
  // event handler during a send leaves it).
  virtual const SendAccount& LastSendAccount() const = 0;
  // The bytes of content that the last send put on the wire.
  virtual std::uint64_t LastContentBytes() const = 0;
};

// Sends a message prepared elsewhere, from any input (a pipe, standard
// input): a stream cannot travel through automation, where SendMessageFile
// takes a file. The result and ErrorNo are those of SendMessageFile.
class PreparedMessageSender {
 public:
  virtual ~PreparedMessageSender() = default;
  virtual std::int16_t SendPreparedMessage(message::PreparedMessage& prepared) = 0;
};

}  // namespace korvex

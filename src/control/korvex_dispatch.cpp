// Invoking the members of _DKorvex by DISPID: the arguments are checked and
// coerced as automation does, then the typed member runs.

#include <korvex/control/korvex_ctrl.h>

namespace korvex {

using framework::AutomationError;
using framework::InvokeKind;
using framework::MemberKind;
using framework::Variant;

namespace {

// The count must match exactly, so a surplus argument is refused like a missing one. Callers run
// this before they index the span, whose operator[] checks no bounds.
void RequireArguments(std::span<const Variant> arguments, std::size_t count) {
  if (arguments.size() != count) {
    throw AutomationError(framework::DISP_E_BADPARAMCOUNT, "Invalid number of parameters");
  }
}

}  // namespace

// The row found for the DISPID picks the branch by its kind, and the switch inside picks the typed
// member by id. Failures leave as AutomationError; a member without a result gives an empty
// Variant.
Variant CKorvexCtrl::Invoke(framework::DispId id, InvokeKind kind, std::span<const Variant> arguments) {
  const framework::Member* member = framework::FindMember(Members(), id);
  if (member == nullptr) throw AutomationError(framework::DISP_E_MEMBERNOTFOUND, "Member not found");

  switch (member->kind) {
    case MemberKind::kProperty:
      // Script hosts read a property with a method call too.
      if (kind == InvokeKind::kPropertyPut) {
        RequireArguments(arguments, 1);
        PutProperty(id, arguments[0]);
        return {};
      }
      RequireArguments(arguments, 0);
      return GetProperty(id);

    case MemberKind::kIndexedProperty: {
      if (kind == InvokeKind::kPropertyPut) {
        // Access is tested before the count, so a put to AttachmentName raises
        // CTL_E_SETNOTSUPPORTED however many arguments came with it.
        if (member->access == framework::Access::kGetOnly) {
          throw AutomationError(framework::CTL_E_SETNOTSUPPORTED, framework::kSetNotSupportedText);
        }
        RequireArguments(arguments, 2);
        // HeaderData and AttachmentMediaType are the only indexed rows marked kGetSet, so the else
        // branch means HeaderData. Another settable indexed property needs its own test here, or
        // its puts would land in SetHeaderData.
        if (id == dispid::kAttachmentMediaType) {
          SetAttachmentMediaType(arguments[0].AsShort(), arguments[1].AsString());
        } else {
          SetHeaderData(arguments[0].AsShort(), arguments[1].AsString());
        }
        return {};
      }
      RequireArguments(arguments, 1);
      const std::int16_t index = arguments[0].AsShort();
      switch (id) {
        case dispid::kAttachmentType: return Variant::Short(AttachmentType(index));
        case dispid::kAttachmentName: return Variant::String(AttachmentName(index));
        case dispid::kAttachmentPath: return Variant::String(AttachmentPath(index));
        case dispid::kHeaderData: return Variant::String(HeaderData(index));
        case dispid::kAttachmentMediaType: return Variant::String(AttachmentMediaType(index));
        default: break;
      }
      break;
    }

    case MemberKind::kMethod:
      // Method rows carry kGetSet, so their access says nothing about puts; the kind of call has
      // to refuse them.
      if (kind == InvokeKind::kPropertyPut) {
        throw AutomationError(framework::DISP_E_MEMBERNOTFOUND, "Member not found");
      }
      // Each case checks the count for itself, and the order of arguments is that of the member's
      // parameter row.
      switch (id) {
        case dispid::kAddAttachment:
          RequireArguments(arguments, 2);
          return Variant::Bool(AddAttachment(arguments[0].AsString(), arguments[1].AsShort()));
        case dispid::kSendMail: RequireArguments(arguments, 0); return Variant::Short(SendMail());
        case dispid::kRemoveAttachment:
          RequireArguments(arguments, 1);
          return Variant::Bool(RemoveAttachment(arguments[0].AsShort()));
        case dispid::kRemoveAllAttachments:
          RequireArguments(arguments, 0);
          return Variant::Bool(RemoveAllAttachments());
        case dispid::kRemoveAllHeaderData: RequireArguments(arguments, 0); return Variant::Bool(RemoveAllHeaderData());
        case dispid::kRemoveHeaderData:
          RequireArguments(arguments, 1);
          return Variant::Bool(RemoveHeaderData(arguments[0].AsShort()));
        case dispid::kTakeRefreshToken:
          RequireArguments(arguments, 0);
          return Variant::String(TakeRefreshToken());
        case dispid::kSendMessageFile:
          RequireArguments(arguments, 1);
          return Variant::Short(SendMessageFile(arguments[0].AsString()));
        case dispid::kDisconnect:
          RequireArguments(arguments, 0);
          Disconnect();
          return {};
        case dispid::kAboutBox:
          RequireArguments(arguments, 0);
          AboutBox();
          return {};
        default: break;
      }
      break;
  }
  // Reached when a row exists but its switch has no case for the id: a method added to the table
  // alone is found by FindMember and still ends here.
  throw AutomationError(framework::DISP_E_MEMBERNOTFOUND, "Member not found");
}

}  // namespace korvex

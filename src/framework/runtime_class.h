#pragma once
// Run-time class information: a class known by its name, whose objects can
// be created from that name alone (a class factory holds one of these and
// creates whatever it names).
//
// A class becomes known when its RuntimeClass object is constructed, which
// for a namespace-scope object is at start-up of the program or library
// that holds it; in a static library that object file must be linked in,
// so keep the RuntimeClass beside code of the class that its users call.
//
//   const framework::RuntimeClass kQuotedPClass("CQuotedP", std::type_identity<CQuotedP>{});
//   framework::AnyObject encoder = framework::CreateObject("CQuotedP");
//   CQuotedP* quoted = encoder.As<CQuotedP>();

#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <korvex/framework/automation/dispatch.h>

namespace korvex::framework {

class AnyObject;

class RuntimeClass {
 public:
  template <class T>
  RuntimeClass(std::string_view name, std::type_identity<T>)
      : name_(name), type_(&typeid(T)), create_(&CreateOf<T>), destroy_(&DestroyOf<T>), to_dispatch_(&DispatchOf<T>) {
    Register();
  }
  ~RuntimeClass();
  RuntimeClass(const RuntimeClass&) = delete;
  RuntimeClass& operator=(const RuntimeClass&) = delete;

  std::string_view name() const { return name_; }
  template <class T>
  bool Is() const {
    return *type_ == typeid(T);
  }

  // A new object of the class, default-constructed; raises what its
  // constructor raises.
  AnyObject CreateObject() const;

 private:
  friend class AnyObject;

  template <class T>
  static void* CreateOf() {
    return new T();
  }
  template <class T>
  static void DestroyOf(void* object) {
    delete static_cast<T*>(object);
  }
  template <class T>
  static Dispatch* DispatchOf(void* object) {
    if constexpr (std::is_base_of_v<Dispatch, T>) {
      return static_cast<T*>(object);
    } else {
      return nullptr;
    }
  }

  void Register();

  std::string_view name_;
  const std::type_info* type_;
  void* (*create_)();
  void (*destroy_)(void*);
  Dispatch* (*to_dispatch_)(void*);
};

// An object of a run-time class, owned; empty when nothing was created.
class AnyObject {
 public:
  AnyObject() = default;
  ~AnyObject() { reset(); }
  AnyObject(AnyObject&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), class_(std::exchange(other.class_, nullptr)) {}
  AnyObject& operator=(AnyObject&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      class_ = std::exchange(other.class_, nullptr);
    }
    return *this;
  }
  AnyObject(const AnyObject&) = delete;
  AnyObject& operator=(const AnyObject&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  const RuntimeClass* runtime_class() const { return class_; }

  // The object as a T when it is exactly of class T, else nullptr.
  template <class T>
  T* As() const {
    return object_ != nullptr && class_->Is<T>() ? static_cast<T*>(object_) : nullptr;
  }
  // The object's dispatch interface when its class is an automation object.
  Dispatch* dispatch() const { return object_ != nullptr ? class_->to_dispatch_(object_) : nullptr; }

  void reset() {
    if (object_ != nullptr) class_->destroy_(std::exchange(object_, nullptr));
    class_ = nullptr;
  }

 private:
  friend class RuntimeClass;
  AnyObject(void* object, const RuntimeClass* runtime_class) : object_(object), class_(runtime_class) {}

  void* object_ = nullptr;
  const RuntimeClass* class_ = nullptr;
};

// The class of that name (names are compared exactly); nullptr when no such
// class is known. When two classes share a name the first one known wins.
const RuntimeClass* FindRuntimeClass(std::string_view name);
// A new object of the class of that name; empty when no such class is known.
AnyObject CreateObject(std::string_view name);

}  // namespace korvex::framework

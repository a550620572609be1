// Owned objects in the manner of the module framework: a component may own
// others and frees them with itself.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kupec {

class TObject {
 public:
  virtual ~TObject() = default;
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const noexcept { return owner_; }
  const std::vector<std::unique_ptr<TComponent>>& Components() const noexcept {
    return components_;
  }

  template <class T, class... Args>
  T& CreateOwned(Args&&... args) {
    auto component = std::make_unique<T>(this, std::forward<Args>(args)...);
    T& ref = *component;
    components_.push_back(std::move(component));
    return ref;
  }

 private:
  TComponent* owner_;
  std::vector<std::unique_ptr<TComponent>> components_;
};

// A module: the unit an application creates per request and may keep for
// reuse.
class TDataModule : public TComponent {
 public:
  using TComponent::TComponent;
};

// A reference to a module class: its name and how to create an instance.
struct TDataModuleClass {
  std::string_view ClassName;
  std::unique_ptr<TDataModule> (*Create)(TComponent* owner);
};

}  // namespace kupec

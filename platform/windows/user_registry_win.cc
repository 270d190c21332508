#include <windows.h>

#include "platform/windows/desktop_apis.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool Open(const std::string& path, REGSAM rights) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, Widen(path).c_str(), 0, rights, &key_) ==
           ERROR_SUCCESS;
  }
  bool Create(const std::string& path, REGSAM rights) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, Widen(path).c_str(), 0, nullptr, 0, rights, nullptr,
                           &key_, nullptr) == ERROR_SUCCESS;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

class SystemUserRegistry final : public UserRegistry {
 public:
  std::optional<std::string> ReadString(const std::string& path,
                                        const std::string& name) override {
    Key key;
    if (!key.Open(path, KEY_QUERY_VALUE)) return std::nullopt;
    const std::wstring wname = Widen(name);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
      return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
      return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return Narrow(value);
  }
  bool CreateKey(const std::string& path) override {
    Key key;
    return key.Create(path, KEY_QUERY_VALUE | KEY_SET_VALUE);
  }
  bool WriteString(const std::string& path, const std::string& name,
                   const std::string& value) override {
    Key key;
    if (!key.Open(path, KEY_SET_VALUE)) return false;
    const std::wstring wvalue = Widen(value);
    return RegSetValueExW(key.get(), Widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wvalue.c_str()),
                          DWORD((wvalue.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  bool DeleteValue(const std::string& path, const std::string& name) override {
    Key key;
    return key.Open(path, KEY_SET_VALUE) &&
           RegDeleteValueW(key.get(), Widen(name).c_str()) == ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<UserRegistry> NewUserRegistry() { return std::make_unique<SystemUserRegistry>(); }

}  // namespace hushway::platform::windows

// The macOS code-signing backend: Security and CoreFoundation, loaded at
// run time.
//
// The cross build's SDK has neither framework, and since macOS 11 their
// files exist only inside the system's shared cache, so both are opened by
// their framework paths with dlopen (which looks in the cache) and never
// looked for on disk. Only what this file calls is declared below, each
// group from the published source named beside it. The frameworks stay
// loaded for the life of the process (the code objects handed out release
// themselves through them).
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/code_signing.h"
#include "internal/platform/code_signing_status.h"

// ---- the kernel (apple-oss-distributions/xnu, bsd/sys/codesign.h) ----

// csops and csops_audittoken, in libsystem_kernel (the token is an
// audit_token_t). CS_OPS_MARKKILL sets the sticky CS_KILL flag, for any
// process when the caller is root, and kills a process that is no longer
// valid at once (bsd/kern/kern_proc.c, csops_internal).
// CS_OPS_DER_ENTITLEMENTS_BLOB copies the entitlements the kernel holds for
// the process: an all-zero 8-byte header when it holds none, or ERANGE with
// the length in the header when the buffer is too short for them
// (csops_copy_token); csops_audittoken answers only while the token names
// the process's current incarnation.
extern "C" int csops(pid_t pid, unsigned int ops, void* useraddr,
                     size_t usersize);
extern "C" int csops_audittoken(pid_t pid, unsigned int ops, void* useraddr,
                                size_t usersize, void* token);

namespace quorvel::platform {
namespace {

constexpr unsigned int kCsOpsMarkKill = 3;              // CS_OPS_MARKKILL
constexpr unsigned int kCsOpsDerEntitlementsBlob = 16;  // ..._DER_..._BLOB

// ---- CoreFoundation (apple-oss-distributions/CF) ----

// CFBase.h: the scalar types (its own definitions for when MacTypes.h is
// absent, and the non-LLP64 CFIndex and CFTypeID), the polymorphic object
// type, and the allocator (NULL means the default one).
using Boolean = unsigned char;
using UInt8 = unsigned char;
using OSStatus = int32_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFTypeRef = const void*;
using CFStringRef = const struct CFStringOpaque*;
using CFAllocatorRef = const struct CFAllocatorOpaque*;
// CFData.h
using CFDataRef = const struct CFDataOpaque*;
// CFDictionary.h: the callback tables are passed only by the address the
// framework exports, so their layout is left undeclared.
using CFDictionaryRef = const struct CFDictionaryOpaque*;
// Left incomplete on purpose of use: the code passes pointers to these tables around and never
// needs their size or members.
struct CFDictionaryKeyCallBacks;
struct CFDictionaryValueCallBacks;
// CFNumber.h
using CFBooleanRef = const struct CFBooleanOpaque*;
using CFNumberRef = const struct CFNumberOpaque*;
using CFNumberType = CFIndex;
// Used to hand a pid to CFNumberCreate, which then reads exactly four bytes through the value
// pointer.
constexpr CFNumberType kCFNumberSInt32Type = 3;
// Used for reading numbers back, wide enough for a 32-bit word whose top bit is set.
constexpr CFNumberType kCFNumberSInt64Type = 4;
// CFString.h
using CFStringEncoding = uint32_t;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
// CFURL.h
using CFURLRef = const struct CFURLOpaque*;

// A table of entry points that LoadSystemCodeSigning fills by name. A member added here also needs
// its own lookup there: one without a lookup stays null and does not show up among the missing
// names, so the first call through it would crash.
struct CoreFoundation {
  // CFBase.h
  void (*CFRelease)(CFTypeRef cf);
  CFTypeID (*CFGetTypeID)(CFTypeRef cf);
  // CFData.h
  CFDataRef (*CFDataCreate)(CFAllocatorRef allocator, const UInt8* bytes,
                            CFIndex length);
  // CFDictionary.h
  CFDictionaryRef (*CFDictionaryCreate)(
      CFAllocatorRef allocator, const void** keys, const void** values,
      CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
      const CFDictionaryValueCallBacks* valueCallBacks);
  // Returns a borrowed pointer that lives as long as the dictionary holds it, so results are not
  // wrapped in CFOwned and must be used before the dictionary is released.
  const void* (*CFDictionaryGetValue)(CFDictionaryRef theDict, const void* key);
  CFTypeID (*CFDictionaryGetTypeID)();
  const CFDictionaryKeyCallBacks* kCFTypeDictionaryKeyCallBacks;
  const CFDictionaryValueCallBacks* kCFTypeDictionaryValueCallBacks;
  // CFNumber.h
  CFNumberRef (*CFNumberCreate)(CFAllocatorRef allocator, CFNumberType theType,
                                const void* valuePtr);
  // Returns false when the value cannot be converted without loss; number() treats that the same
  // as an absent entry.
  Boolean (*CFNumberGetValue)(CFNumberRef number, CFNumberType theType,
                              void* valuePtr);
  CFTypeID (*CFNumberGetTypeID)();
  Boolean (*CFBooleanGetValue)(CFBooleanRef boolean);
  CFTypeID (*CFBooleanGetTypeID)();
  // CFString.h
  CFStringRef (*CFStringCreateWithBytes)(CFAllocatorRef alloc,
                                         const UInt8* bytes, CFIndex numBytes,
                                         CFStringEncoding encoding,
                                         Boolean isExternalRepresentation);
  CFIndex (*CFStringGetLength)(CFStringRef theString);
  // Gives the worst case in bytes without room for a terminating NUL, and kCFNotFound (-1) when
  // the size would overflow; toString relies on both.
  CFIndex (*CFStringGetMaximumSizeForEncoding)(CFIndex length,
                                               CFStringEncoding encoding);
  Boolean (*CFStringGetCString)(CFStringRef theString, char* buffer,
                                CFIndex bufferSize, CFStringEncoding encoding);
  CFTypeID (*CFStringGetTypeID)();
  // CFURL.h
  CFURLRef (*CFURLCreateFromFileSystemRepresentation)(CFAllocatorRef allocator,
                                                      const UInt8* buffer,
                                                      CFIndex bufLen,
                                                      Boolean isDirectory);
};

// ---- Security (apple-oss-distributions/Security,
//      OSX/libsecurity_codesigning/lib) ----

// CSCommon.h: the object types and the flag word.
using SecCodeRef = struct SecCodeOpaque*;
using SecStaticCodeRef = const struct SecCodeOpaque*;
using SecRequirementRef = struct SecRequirementOpaque*;
using SecCSFlags = uint32_t;
constexpr SecCSFlags kSecCSDefaultFlags = 0;
constexpr SecCSFlags kSecCSNoNetworkAccess = 1u << 29;
// CSCommon.h: SecCodeSignatureFlags, the signature's flags
// (kSecCodeInfoFlags).
constexpr uint32_t kSecCodeSignatureAdhoc = 0x0002;
// CSCommon.h: SecCodeSignatureFlags, the signature's flags
// (kSecCodeInfoFlags).
constexpr uint32_t kSecCodeSignatureRuntime = 0x10000;
// CSCommon.h: SecCodeStatus, a running code's state (kSecCodeInfoStatus).
constexpr uint32_t kSecCodeStatusValid = 0x00000001;
constexpr uint32_t kSecCodeStatusKill = 0x00000200;
constexpr uint32_t kSecCodeStatusDebugged = 0x10000000;
// SecCode.h: what SecCodeCopySigningInformation adds to its answer.
constexpr SecCSFlags kSecCSSigningInformation = 1u << 1;
constexpr SecCSFlags kSecCSDynamicInformation = 1u << 3;
// SecStaticCode.h: SecStaticCodeCheckValidity's flags.
constexpr SecCSFlags kSecCSCheckAllArchitectures = 1u << 0;
constexpr SecCSFlags kSecCSCheckNestedCode = 1u << 3;
constexpr SecCSFlags kSecCSStrictValidate = 1u << 4;
constexpr SecCSFlags kSecCSRestrictSymlinks = 1u << 7;

// Filled the same way as CoreFoundation. The Copy and Create calls hand back a reference the
// caller must release, which is why their out parameters go through CFOwned::out().
struct Security {
  // SecCode.h
  CFTypeID (*SecCodeGetTypeID)();
  OSStatus (*SecCodeCopySelf)(SecCSFlags flags, SecCodeRef* self);
  OSStatus (*SecCodeCopyGuestWithAttributes)(SecCodeRef host,
                                             CFDictionaryRef attributes,
                                             SecCSFlags flags,
                                             SecCodeRef* guest);
  OSStatus (*SecCodeCheckValidity)(SecCodeRef code, SecCSFlags flags,
                                   SecRequirementRef requirement);
  OSStatus (*SecCodeCopySigningInformation)(SecStaticCodeRef code,
                                            SecCSFlags flags,
                                            CFDictionaryRef* information);
  // These constants belong to the framework and are borrowed: they are stored as plain pointers,
  // not released here, and stay usable because the framework remains loaded.
  CFStringRef kSecGuestAttributeAudit;
  CFStringRef kSecGuestAttributePid;
  CFStringRef kSecCodeInfoEntitlementsDict;
  CFStringRef kSecCodeInfoFlags;
  CFStringRef kSecCodeInfoStatus;
  CFStringRef kSecCodeInfoTeamIdentifier;
  // SecStaticCode.h
  OSStatus (*SecStaticCodeCreateWithPath)(CFURLRef path, SecCSFlags flags,
                                          SecStaticCodeRef* staticCode);
  OSStatus (*SecStaticCodeCheckValidity)(SecStaticCodeRef staticCode,
                                         SecCSFlags flags,
                                         SecRequirementRef requirement);
  // SecRequirement.h
  CFTypeID (*SecRequirementGetTypeID)();
  OSStatus (*SecRequirementCreateWithString)(CFStringRef text, SecCSFlags flags,
                                             SecRequirementRef* requirement);
};

constexpr char kCoreFoundationPath[] =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
constexpr char kSecurityPath[] =
    "/System/Library/Frameworks/Security.framework/Security";

// The entitlements that let other code into a process (read from the
// signature's entitlements, kSecCodeInfoEntitlementsDict).
constexpr std::string_view kDisableLibraryValidation =
    "com.apple.security.cs.disable-library-validation";
constexpr std::string_view kAllowDyldEnvironment =
    "com.apple.security.cs.allow-dyld-environment-variables";

// Owns one reference to a CoreFoundation object (Security's objects are
// such objects) and releases it once.
template <typename T>
class CFOwned {
 public:
  // Takes over the reference passed in without retaining it, so it must come from a Create or Copy
  // call. A null object is allowed and means nothing is owned, which is how callers see a failed
  // Create.
  explicit CFOwned(void (*releaseFn)(CFTypeRef), T owned = nullptr)
      : release(releaseFn), object(owned) {}
  ~CFOwned() { reset(); }
  CFOwned(CFOwned&& other) noexcept
      : release(other.release), object(std::exchange(other.object, nullptr)) {}
  // Lets Init replace the empty strings set by the constructor. Without the self test, moving an
  // object onto itself would release the reference it is meant to keep.
  CFOwned& operator=(CFOwned&& other) noexcept {
    if (this != &other) {
      reset();
      release = other.release;
      object = std::exchange(other.object, nullptr);
    }
    return *this;
  }
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;

  T get() const { return object; }
  // Where a call that returns a new reference stores it.
  T* out() {
    // Releases what is held first, because the callee overwrites the slot without looking at it
    // and the old reference would leak.
    reset();
    return &object;
  }
  // Hands the reference over to a CodeObject, which releases it with its
  // last holder.
  CodeObject Share() {
    // The function pointer is copied into the lambda, since the deleter runs after this CFOwned is
    // gone and so must not capture this.
    auto fn = release;
    // Emptying object here keeps the destructor from releasing the same reference a second time.
    // The null test is there because CFRelease crashes on null.
    return CodeObject(std::exchange(object, nullptr), [fn](const void* p) {
      if (p != nullptr) fn(p);
    });
  }

 private:
  void reset() {
    if (object != nullptr) release(object);
    object = nullptr;
  }
  void (*release)(CFTypeRef);
  T object;
};

// A running code as this backend hands it out: the framework's object, and
// the process it was found by, for the kernel's own questions about it
// (csops): by audit token for a peer, by process ID for our own child and
// for the helper itself.
struct RunningCode {
  CodeObject code;  // a SecCodeRef
  pid_t pid = 0;
  bool byToken = false;
  AuditToken token;
};

// Builds the message from the step and the raw status and attaches an errno where one is known.
// For example, -67065 ends the text with "security framework status -67065" and carries ESRCH,
// while 100002 carries errno 2.
base::Error statusError(std::string_view step, OSStatus status) {
  std::string text(step);
  text += ": security framework status " + std::to_string(status);
  return base::Error::Msg(std::move(text), SignatureStatusErrno(status));
}

std::string dlerrorText() {
  // Reading dlerror also clears it, so it is called once and the result kept; it gives null when
  // no error is pending.
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

// Resolves the symbols of one framework, collecting the names it lacks.
class Symbols {
 public:
  explicit Symbols(void* framework) : handle(framework) {}

  template <typename Fn>
  void Function(const char* name, Fn& out) {
    // A name that is not found leaves out null and is recorded by find, and the lookups carry on,
    // so one error can list every missing name.
    out = reinterpret_cast<Fn>(find(name));
  }
  // A data symbol that holds a pointer (an exported CFStringRef): dlsym
  // gives its address.
  template <typename T>
  void Value(const char* name, T& out) {
    const auto* at = static_cast<const T*>(find(name));
    out = at != nullptr ? *at : nullptr;
    // A symbol that exists but holds null counts as missing too. An absent symbol was already
    // recorded by find, so testing at keeps its name from being listed twice.
    if (at != nullptr && out == nullptr) missing.push_back(name);
  }
  // A data symbol used by its address (a callback table).
  template <typename T>
  void Address(const char* name, const T*& out) {
    out = static_cast<const T*>(find(name));
  }

  // Empty when everything was found.
  const std::vector<std::string>& Missing() const { return missing; }

 private:
  void* find(const char* name) {
    void* p = dlsym(handle, name);
    if (p == nullptr) missing.push_back(name);
    return p;
  }
  void* handle;
  std::vector<std::string> missing;
};

// Yields text such as "load <path>: missing CFRelease CFDataCreate", with the names in lookup
// order, and ENOENT, the same errno as when the framework cannot be opened at all.
base::Error missingSymbols(const char* path, const Symbols& s) {
  std::string text = "load ";
  text += path;
  text += ": missing";
  for (const std::string& name : s.Missing()) text += " " + name;
  return base::Error::Msg(std::move(text), ENOENT);
}

class SystemCodeSigning final : public CodeSigning {
 public:
  // Leaves both entitlement strings empty, holding just the release function. Init must succeed
  // before CheckCode is used, because readDynamic looks entitlements up by these strings.
  SystemCodeSigning(const CoreFoundation& coreFoundation,
                    const Security& security)
      : cf(coreFoundation),
        sec(security),
        disableLibraryValidation(coreFoundation.CFRelease),
        allowDyldEnvironment(coreFoundation.CFRelease) {}

  // Makes the constant strings this backend looks up; false when
  // CoreFoundation cannot.
  bool Init() {
    disableLibraryValidation = makeString(kDisableLibraryValidation);
    allowDyldEnvironment = makeString(kAllowDyldEnvironment);
    return disableLibraryValidation.get() != nullptr &&
           allowDyldEnvironment.get() != nullptr;
  }

  base::Result<Self> CopySelf() override {
    CFOwned<SecCodeRef> code(cf.CFRelease);
    if (OSStatus s = sec.SecCodeCopySelf(kSecCSDefaultFlags, code.out())) {
      return statusError("find the helper's own code", s);
    }
    // The team identifier is in the signing information only with
    // kSecCSSigningInformation.
    CFOwned<CFDictionaryRef> info(cf.CFRelease);
    if (OSStatus s = sec.SecCodeCopySigningInformation(
            code.get(), kSecCSSigningInformation, info.out())) {
      return statusError("read the helper's signature", s);
    }
    Self self;
    const void* team = lookup(info.get(), sec.kSecCodeInfoTeamIdentifier,
                              cf.CFStringGetTypeID);
    if (team != nullptr) {
      auto text = toString(static_cast<CFStringRef>(team));
      if (!text.ok()) return text.error();
      self.teamId = std::move(*text);
    }
    self.code = std::make_shared<const RunningCode>(
        RunningCode{code.Share(), ::getpid(), false, {}});
    return self;
  }

  base::Result<CodeObject> CompileRequirement(
      const std::string& text) override {
    // makeString gives null for bytes that do not decode as UTF-8, which is reported as a bad
    // argument before the requirement compiler sees the text.
    CFOwned<CFStringRef> str = makeString(text);
    if (str.get() == nullptr) {
      return base::Error::Msg("requirement is not valid utf-8", EINVAL);
    }
    CFOwned<SecRequirementRef> req(cf.CFRelease);
    if (OSStatus s = sec.SecRequirementCreateWithString(
            str.get(), kSecCSDefaultFlags, req.out())) {
      return statusError("requirement does not compile", s);
    }
    return req.Share();
  }

  base::Result<AuditToken> PeerToken(int fd) override {
    AuditToken token;
    static_assert(sizeof token.val == 32, "an audit token is 32 bytes");
    // In and out: the call reads the buffer's size from len and writes back how many bytes it
    // stored.
    socklen_t len = sizeof token.val;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, token.val.data(), &len) !=
        0) {
      return base::Error::FromErrno("read peer token", errno);
    }
    // A shorter answer would leave part of the token as it was before the call, and a lookup by
    // such a token could not be relied on, so it is an error even though getsockopt succeeded.
    if (len != sizeof token.val) {
      return base::Error::Msg("read peer token: " + std::to_string(len) +
                              " bytes instead of 32");
    }
    return token;
  }

  base::Result<CodeObject> CodeOfToken(const AuditToken& token) override {
    CFOwned<CFDataRef> data(
        cf.CFRelease,
        cf.CFDataCreate(nullptr,
                        reinterpret_cast<const UInt8*>(token.val.data()),
                        static_cast<CFIndex>(sizeof token.val)));
    if (data.get() == nullptr) {
      return base::Error::Msg("find the peer's code: no memory", ENOMEM);
    }
    auto code =
        guest("find the peer's code", sec.kSecGuestAttributeAudit, data.get());
    if (!code.ok()) return code.error();
    return CodeObject(std::make_shared<const RunningCode>(RunningCode{
        std::move(*code), static_cast<pid_t>(TokenPid(token)), true, token}));
  }

  base::Result<CodeObject> CodeOfChild(pid_t pid) override {
    static_assert(sizeof(pid_t) == sizeof(int32_t));
    int32_t value = pid;
    CFOwned<CFNumberRef> number(
        cf.CFRelease, cf.CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
    if (number.get() == nullptr) {
      return base::Error::Msg("find the child's code: no memory", ENOMEM);
    }
    auto code =
        guest("find the child's code", sec.kSecGuestAttributePid, number.get());
    if (!code.ok()) return code.error();
    return CodeObject(std::make_shared<const RunningCode>(
        RunningCode{std::move(*code), pid, false, {}}));
  }

  base::Error MarkKill(pid_t pid) override {
    if (::csops(pid, kCsOpsMarkKill, nullptr, 0) != 0) {
      return base::Error::FromErrno("mark the engine to be killed", errno);
    }
    return base::Error();
  }

  base::Result<CodeCheck> CheckCode(const CodeObject& code,
                                    const CodeObject& requirement) override {
    // Every code this backend hands out is a RunningCode.
    const auto* running = static_cast<const RunningCode*>(code.get());
    if (running == nullptr || !isKind(running->code, sec.SecCodeGetTypeID)) {
      return base::Error::Msg("check code: not a running code", EINVAL);
    }
    if (!isKind(requirement, sec.SecRequirementGetTypeID)) {
      return base::Error::Msg("check code: not a requirement", EINVAL);
    }
    auto* codeRef =
        static_cast<SecCodeRef>(const_cast<void*>(running->code.get()));
    // SecCode.cpp's SecCodeCheckValidityWithErrors accepts no flag that
    // widens the check (all architectures, nested code); it does accept
    // kSecCSNoNetworkAccess, and without it a revocation check may go to
    // the network.
    OSStatus status = sec.SecCodeCheckValidity(
        codeRef, kSecCSNoNetworkAccess,
        static_cast<SecRequirementRef>(const_cast<void*>(requirement.get())));
    CodeCheck check;
    switch (ReadSignatureStatus(status)) {
      case SignatureVerdict::kNoAnswer:
        return statusError("check code", status);
      case SignatureVerdict::kUnsigned:
        return check;
      case SignatureVerdict::kFails:
        check.signedCode = true;
        // The state is read for the record only: the code is refused
        // already.
        (void)readDynamic(*running, codeRef, check);
        return check;
      case SignatureVerdict::kSatisfies:
        check.signedCode = true;
        check.satisfies = true;
        if (base::Error e = readDynamic(*running, codeRef, check); !e.ok()) {
          return e;
        }
        return check;
    }
    return statusError("check code", status);
  }

  // Checks code on disk, so just signedCode and satisfies are filled in. The fields for a running
  // process, such as valid and debugged, keep their initial values and say nothing about the file.
  base::Result<CodeCheck> CheckFile(const std::string& path,
                                    const CodeObject& requirement) override {
    if (!isKind(requirement, sec.SecRequirementGetTypeID)) {
      return base::Error::Msg("check " + path + ": not a requirement", EINVAL);
    }
    struct stat st;
    // Follows symbolic links, so a link to a bundle counts as a directory. It also reports a
    // missing path with its own errno before the framework is involved.
    if (::stat(path.c_str(), &st) != 0) {
      return base::Error::FromErrno("check " + path, errno);
    }
    const bool bundle = S_ISDIR(st.st_mode);
    // Passes the path's bytes with their length. The directory flag comes from the stat above and
    // is part of the URL that gets built.
    CFOwned<CFURLRef> url(
        cf.CFRelease, cf.CFURLCreateFromFileSystemRepresentation(
                          nullptr, reinterpret_cast<const UInt8*>(path.data()),
                          static_cast<CFIndex>(path.size()), bundle ? 1 : 0));
    if (url.get() == nullptr) {
      return base::Error::Msg("check " + path + ": not a usable path", EINVAL);
    }
    CFOwned<SecStaticCodeRef> code(cf.CFRelease);
    if (OSStatus s = sec.SecStaticCodeCreateWithPath(
            url.get(), kSecCSDefaultFlags, code.out())) {
      return statusError("check " + path, s);
    }
    // These add up to 0x20000011 for a plain file; a directory gets 0x88 more, making 0x20000099.
    SecCSFlags flags = kSecCSStrictValidate | kSecCSCheckAllArchitectures |
                       kSecCSNoNetworkAccess;
    // Nested code and links inside the tree are matters for a directory, so a single file is
    // checked without these two flags.
    if (bundle) flags |= kSecCSCheckNestedCode | kSecCSRestrictSymlinks;
    OSStatus status = sec.SecStaticCodeCheckValidity(
        code.get(), flags,
        static_cast<SecRequirementRef>(const_cast<void*>(requirement.get())));
    CodeCheck check;
    switch (ReadSignatureStatus(status)) {
      case SignatureVerdict::kNoAnswer:
        return statusError("check " + path, status);
      case SignatureVerdict::kUnsigned:
        return check;
      case SignatureVerdict::kFails:
        check.signedCode = true;
        return check;
      case SignatureVerdict::kSatisfies:
        check.signedCode = true;
        check.satisfies = true;
        return check;
    }
    return statusError("check " + path, status);
  }

 private:
  bool isKind(const CodeObject& object, CFTypeID (*typeId)()) const {
    // The null test has to come first, because CFGetTypeID reads the object and crashes on null.
    // Type identifiers are assigned at run time, so typeId is called rather than compared with a
    // constant.
    return object != nullptr && cf.CFGetTypeID(object.get()) == typeId();
  }

  // The running code that the kernel knows by attribute key = value.
  base::Result<CodeObject> guest(std::string_view step, CFStringRef key,
                                 CFTypeRef value) {
    // The arrays need to live only for the call: the dictionary copies the pointers, and the
    // framework's type callbacks make it retain the key and the value.
    const void* keys[] = {key};
    const void* values[] = {value};
    CFOwned<CFDictionaryRef> attributes(
        cf.CFRelease,
        cf.CFDictionaryCreate(nullptr, keys, values, 1,
                              cf.kCFTypeDictionaryKeyCallBacks,
                              cf.kCFTypeDictionaryValueCallBacks));
    if (attributes.get() == nullptr) {
      return base::Error::Msg(std::string(step) + ": no memory", ENOMEM);
    }
    CFOwned<SecCodeRef> code(cf.CFRelease);
    // A null host asks the system itself, not some other hosting process, for the guest. A process
    // that has gone comes back as a status that statusError can map to ESRCH.
    if (OSStatus s = sec.SecCodeCopyGuestWithAttributes(
            nullptr, attributes.get(), kSecCSDefaultFlags, code.out())) {
      return statusError(step, s);
    }
    return code.Share();
  }

  // The running code's state from the kernel, its signature's flags, and
  // the entitlements that let other code in. A missing state is an error:
  // the framework gives one for every running code.
  base::Error readDynamic(const RunningCode& running, SecCodeRef code,
                          CodeCheck& check) {
    CFOwned<CFDictionaryRef> info(cf.CFRelease);
    // The team identifier comes only with kSecCSSigningInformation
    // (StaticCode.cpp, SecStaticCode::signingInformation).
    if (OSStatus s = sec.SecCodeCopySigningInformation(
            code, kSecCSDynamicInformation | kSecCSSigningInformation,
            info.out())) {
      return statusError("read the code's state", s);
    }
    auto status = number(info.get(), sec.kSecCodeInfoStatus);
    if (!status.has_value()) {
      return base::Error::Msg("read the code's state: none given");
    }
    check.valid = (*status & kSecCodeStatusValid) != 0;
    check.killOnInvalid = (*status & kSecCodeStatusKill) != 0;
    check.debugged = (*status & kSecCodeStatusDebugged) != 0;
    const uint32_t flags =
        number(info.get(), sec.kSecCodeInfoFlags).value_or(0);
    check.hardenedRuntime = (flags & kSecCodeSignatureRuntime) != 0;
    check.adHoc = (flags & kSecCodeSignatureAdhoc) != 0;
    const void* team = lookup(info.get(), sec.kSecCodeInfoTeamIdentifier,
                              cf.CFStringGetTypeID);
    if (team != nullptr) {
      auto text = toString(static_cast<CFStringRef>(team));
      if (text.ok()) check.teamId = std::move(*text);
    }
    // The entitlements come with signed code's information, no flag needed,
    // but only as Security could read them: SecStaticCode::signingInformation
    // (StaticCode.cpp) adds kSecCodeInfoEntitlementsDict inside a try whose
    // catch drops every failure of SecStaticCode::entitlements, which returns
    // nothing too for a blob of a kind it does not know. So a missing
    // dictionary means "none" only when the kernel holds none either.
    const void* ents = lookup(info.get(), sec.kSecCodeInfoEntitlementsDict,
                              cf.CFDictionaryGetTypeID);
    if (ents != nullptr) {
      auto dict = static_cast<CFDictionaryRef>(ents);
      check.disablesLibraryValidation =
          entitled(dict, disableLibraryValidation.get());
      check.allowsDyldEnvironment = entitled(dict, allowDyldEnvironment.get());
    } else {
      check.entitlementsUnknown = !kernelHoldsNoEntitlements(running);
    }
    return base::Error();
  }

  // Whether the kernel reports no entitlements for the process: its
  // all-zero header for a buffer of just that header (see csops above).
  // Any other answer (entitlements, an error, a process gone) is false.
  static bool kernelHoldsNoEntitlements(const RunningCode& running) {
    uint32_t header[2] = {0, 0};
    int rc = 0;
    if (running.byToken) {
      AuditToken token = running.token;
      rc = ::csops_audittoken(running.pid, kCsOpsDerEntitlementsBlob, header,
                              sizeof header, token.val.data());
    } else {
      rc = ::csops(running.pid, kCsOpsDerEntitlementsBlob, header,
                   sizeof header);
    }
    return rc == 0 && header[0] == 0 && header[1] == 0;
  }

  // An entitlement counts as granted when present with any value other
  // than false.
  bool entitled(CFDictionaryRef ents, CFStringRef key) const {
    const void* v = cf.CFDictionaryGetValue(ents, key);
    if (v == nullptr) return false;
    // The type is compared first because CFBooleanGetValue may be called only on a boolean. A
    // string, a number or an array therefore counts as granted, even the number 0.
    if (cf.CFGetTypeID(v) != cf.CFBooleanGetTypeID()) return true;
    return cf.CFBooleanGetValue(static_cast<CFBooleanRef>(v)) != 0;
  }

  // dict[key] when it is of the kind typeId names, else null.
  const void* lookup(CFDictionaryRef dict, CFStringRef key,
                     CFTypeID (*typeId)()) const {
    // An entry of the wrong kind is reported like an absent one, so callers can cast a non-null
    // result directly. The pointer is borrowed from dict.
    const void* v = cf.CFDictionaryGetValue(dict, key);
    if (v == nullptr || cf.CFGetTypeID(v) != typeId()) return nullptr;
    return v;
  }

  // Reads a 32-bit flag word. An empty result means absent, not a number, or not convertible,
  // which lets callers tell it from a real 0.
  std::optional<uint32_t> number(CFDictionaryRef dict, CFStringRef key) const {
    const void* v = lookup(dict, key, cf.CFNumberGetTypeID);
    int64_t value = 0;
    // Read as 64 bits because 0x80000000 stored as 2147483648 does not fit a signed 32-bit integer
    // and the conversion would fail. The cast below keeps the low 32 bits, so -2147483648 gives
    // the same word.
    if (v == nullptr || !cf.CFNumberGetValue(static_cast<CFNumberRef>(v),
                                             kCFNumberSInt64Type, &value)) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }

  // The length is passed explicitly, so text needs no terminating NUL. The result holds null when
  // the bytes are not valid UTF-8 or the string cannot be made. The final 0 says that the bytes
  // carry no byte order mark.
  CFOwned<CFStringRef> makeString(std::string_view text) const {
    return CFOwned<CFStringRef>(
        cf.CFRelease,
        cf.CFStringCreateWithBytes(
            nullptr, reinterpret_cast<const UInt8*>(text.data()),
            static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, 0));
  }

  base::Result<std::string> toString(CFStringRef str) const {
    // The length counts UTF-16 units, each at most 3 bytes in UTF-8, plus one byte for the NUL: 10
    // units give 31. An overflow comes back as -1, which the added 1 turns into 0, and the test
    // below catches that.
    CFIndex max = cf.CFStringGetMaximumSizeForEncoding(
                      cf.CFStringGetLength(str), kCFStringEncodingUTF8) +
                  1;
    if (max <= 0) return base::Error::Msg("read a string: too long");
    std::string out(static_cast<size_t>(max), '\0');
    if (!cf.CFStringGetCString(str, out.data(), max, kCFStringEncodingUTF8)) {
      return base::Error::Msg("read a string: not convertible to utf-8");
    }
    // Cuts the worst-case buffer down to the text written: ten ASCII characters in a 31-byte
    // buffer leave a string of size 10. Text after an embedded NUL would be dropped.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
  }

  // Copies of the tables, not references, because the ones passed in are locals of
  // LoadSystemCodeSigning and end with it.
  const CoreFoundation cf;
  const Security sec;
  CFOwned<CFStringRef> disableLibraryValidation;
  CFOwned<CFStringRef> allowDyldEnvironment;
};

}  // namespace

// Opens both frameworks, resolves each table in full, and then makes the backend. A caller gets
// either a backend with every pointer set and its strings made, or an error naming the step that
// failed.
base::Result<std::unique_ptr<CodeSigning>> LoadSystemCodeSigning() {
  // Never closed: code objects handed out release through these.
  void* cfHandle = dlopen(kCoreFoundationPath, RTLD_NOW | RTLD_LOCAL);
  if (cfHandle == nullptr) {
    return base::Error::Msg(
        std::string("load ") + kCoreFoundationPath + ": " + dlerrorText(),
        ENOENT);
  }
  void* secHandle = dlopen(kSecurityPath, RTLD_NOW | RTLD_LOCAL);
  if (secHandle == nullptr) {
    return base::Error::Msg(
        std::string("load ") + kSecurityPath + ": " + dlerrorText(), ENOENT);
  }

  // Zero-initialised, so that a pointer not yet resolved is null rather than garbage.
  CoreFoundation cf{};
  Symbols c(cfHandle);
  c.Function("CFRelease", cf.CFRelease);
  c.Function("CFGetTypeID", cf.CFGetTypeID);
  c.Function("CFDataCreate", cf.CFDataCreate);
  c.Function("CFDictionaryCreate", cf.CFDictionaryCreate);
  c.Function("CFDictionaryGetValue", cf.CFDictionaryGetValue);
  c.Function("CFDictionaryGetTypeID", cf.CFDictionaryGetTypeID);
  c.Address("kCFTypeDictionaryKeyCallBacks", cf.kCFTypeDictionaryKeyCallBacks);
  c.Address("kCFTypeDictionaryValueCallBacks",
            cf.kCFTypeDictionaryValueCallBacks);
  c.Function("CFNumberCreate", cf.CFNumberCreate);
  c.Function("CFNumberGetValue", cf.CFNumberGetValue);
  c.Function("CFNumberGetTypeID", cf.CFNumberGetTypeID);
  c.Function("CFBooleanGetValue", cf.CFBooleanGetValue);
  c.Function("CFBooleanGetTypeID", cf.CFBooleanGetTypeID);
  c.Function("CFStringCreateWithBytes", cf.CFStringCreateWithBytes);
  c.Function("CFStringGetLength", cf.CFStringGetLength);
  c.Function("CFStringGetMaximumSizeForEncoding",
             cf.CFStringGetMaximumSizeForEncoding);
  c.Function("CFStringGetCString", cf.CFStringGetCString);
  c.Function("CFStringGetTypeID", cf.CFStringGetTypeID);
  c.Function("CFURLCreateFromFileSystemRepresentation",
             cf.CFURLCreateFromFileSystemRepresentation);
  // Checked once after the whole batch and before anything is called through the table, since a
  // missing function is still a null pointer here.
  if (!c.Missing().empty()) return missingSymbols(kCoreFoundationPath, c);

  Security sec{};
  Symbols s(secHandle);
  s.Function("SecCodeGetTypeID", sec.SecCodeGetTypeID);
  s.Function("SecCodeCopySelf", sec.SecCodeCopySelf);
  s.Function("SecCodeCopyGuestWithAttributes",
             sec.SecCodeCopyGuestWithAttributes);
  s.Function("SecCodeCheckValidity", sec.SecCodeCheckValidity);
  s.Function("SecCodeCopySigningInformation",
             sec.SecCodeCopySigningInformation);
  s.Value("kSecGuestAttributeAudit", sec.kSecGuestAttributeAudit);
  s.Value("kSecGuestAttributePid", sec.kSecGuestAttributePid);
  s.Value("kSecCodeInfoEntitlementsDict", sec.kSecCodeInfoEntitlementsDict);
  s.Value("kSecCodeInfoFlags", sec.kSecCodeInfoFlags);
  s.Value("kSecCodeInfoStatus", sec.kSecCodeInfoStatus);
  s.Value("kSecCodeInfoTeamIdentifier", sec.kSecCodeInfoTeamIdentifier);
  s.Function("SecStaticCodeCreateWithPath", sec.SecStaticCodeCreateWithPath);
  s.Function("SecStaticCodeCheckValidity", sec.SecStaticCodeCheckValidity);
  s.Function("SecRequirementGetTypeID", sec.SecRequirementGetTypeID);
  s.Function("SecRequirementCreateWithString",
             sec.SecRequirementCreateWithString);
  // Covers the exported strings as well as the functions: a null key would otherwise go unnoticed
  // until a lookup used it.
  if (!s.Missing().empty()) return missingSymbols(kSecurityPath, s);

  auto backend = std::make_unique<SystemCodeSigning>(cf, sec);
  // Has to run before the backend is handed out, and after both tables are known to be complete,
  // because it already calls into CoreFoundation.
  if (!backend->Init()) {
    return base::Error::Msg("load code signing: cannot make strings");
  }
  return std::unique_ptr<CodeSigning>(std::move(backend));
}

}  // namespace quorvel::platform

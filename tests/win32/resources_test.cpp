// The resources of the built velmora-svc.exe, read back as Windows reads them: the version
// information that Explorer and PowerShell show (version.dll), and the application manifest,
// both as the embedded text and as the activation context that the loader makes of it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

// The built executable. CMake names it with a host path; under Wine a Unix path is a file of
// drive Z:, which maps the Unix root.
std::wstring builtExecutable() {
    std::string path = VELMORA_SVC;
    if (!path.empty() && path.front() == '/') path = "Z:" + path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return wide(path);
}

// The four numbers of the project version in CMakeLists.txt; absent ones are 0.
struct FourPart {
    WORD part[4] = {0, 0, 0, 0};
    DWORD ms() const { return static_cast<DWORD>(part[0]) << 16 | part[1]; }
    DWORD ls() const { return static_cast<DWORD>(part[2]) << 16 | part[3]; }
    std::string text() const {
        return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]) + "." +
               std::to_string(part[3]);
    }
};

FourPart projectVersion() {
    FourPart v;
    const std::string text = VELMORA_PROJECT_VERSION;
    std::size_t i = 0;
    for (std::size_t start = 0; start <= text.size() && i < 4; ++i) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        v.part[i] = static_cast<WORD>(std::stoul(text.substr(start, dot - start)));
        start = dot + 1;
    }
    return v;
}

// The version information block of a file, as GetFileVersionInfoW hands it out.
class VersionInfo {
public:
    explicit VersionInfo(const std::wstring& file) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        if (size == 0) return;
        data_.resize(size);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, data_.data())) data_.clear();
    }

    bool present() const { return !data_.empty(); }

    const VS_FIXEDFILEINFO* fixed() {
        void* p = nullptr;
        UINT n = 0;
        if (!present() || !VerQueryValueW(data_.data(), L"\\", &p, &n) || n < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(p);
    }

    std::vector<DWORD> translations() {
        void* p = nullptr;
        UINT n = 0;
        std::vector<DWORD> out;
        if (!present() || !VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &p, &n)) return out;
        out.resize(n / sizeof(DWORD));
        std::memcpy(out.data(), p, out.size() * sizeof(DWORD));
        return out;
    }

    // A value of the US English, Unicode string table (block 040904B0).
    std::optional<std::string> text(const std::string& name) {
        void* p = nullptr;
        UINT n = 0;
        const std::wstring key = L"\\StringFileInfo\\040904B0\\" + wide(name);
        if (!present() || !VerQueryValueW(data_.data(), key.c_str(), &p, &n)) return std::nullopt;
        std::wstring_view value(static_cast<const wchar_t*>(p), n);
        if (const auto nul = value.find(L'\0'); nul != std::wstring_view::npos) value = value.substr(0, nul);
        return narrow(value);
    }

private:
    std::vector<unsigned char> data_;
};

TEST(VersionResource, FixedFileAndProductVersionAreTheProjectVersion) {
    VersionInfo info(builtExecutable());
    ASSERT_TRUE(info.present()) << "no version information in " << VELMORA_SVC;
    const VS_FIXEDFILEINFO* fixed = info.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    const FourPart want = projectVersion();
    EXPECT_EQ(fixed->dwFileVersionMS, want.ms()) << "project version " << VELMORA_PROJECT_VERSION;
    EXPECT_EQ(fixed->dwFileVersionLS, want.ls()) << "project version " << VELMORA_PROJECT_VERSION;
    EXPECT_EQ(fixed->dwProductVersionMS, want.ms()) << "project version " << VELMORA_PROJECT_VERSION;
    EXPECT_EQ(fixed->dwProductVersionLS, want.ls()) << "project version " << VELMORA_PROJECT_VERSION;
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
        << "no debug, pre-release, patched or private build";
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(VersionResource, TranslationNamesTheUsEnglishUnicodeTable) {
    VersionInfo info(builtExecutable());
    ASSERT_TRUE(info.present());
    // Language 0x0409 in the low word, code page 1200 (UTF-16) in the high word.
    EXPECT_EQ(info.translations(), std::vector<DWORD>{MAKELONG(0x0409, 1200)});
}

TEST(VersionResource, EveryTextAsExplorerShowsIt) {
    VersionInfo info(builtExecutable());
    ASSERT_TRUE(info.present());
    const struct {
        const char* name;
        std::string want;
    } table[] = {
        {"CompanyName", "Quorvane"},
        {"FileDescription", "Velmora service supervisor"},
        {"FileVersion", projectVersion().text()},
        {"InternalName", "velmora-svc"},
        {"LegalCopyright", "Copyright (C) 2026 Quorvane"},
        {"OriginalFilename", "velmora-svc.exe"},
        {"ProductName", "velmora-svc"},
        {"ProductVersion", VELMORA_PROJECT_VERSION},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(info.text(row.name), std::optional<std::string>(row.want));
    }
}

// The executable's resources, mapped as data only.
class ResourceImage {
public:
    ResourceImage()
        : module_(LoadLibraryExW(builtExecutable().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ResourceImage(const ResourceImage&) = delete;
    ResourceImage& operator=(const ResourceImage&) = delete;
    ~ResourceImage() {
        if (module_) FreeLibrary(module_);
    }

    HMODULE get() const { return module_; }

    std::vector<ULONG_PTR> manifestIds() const {
        std::vector<ULONG_PTR> ids;
        EnumResourceNamesW(module_, RT_MANIFEST, &collect, reinterpret_cast<LONG_PTR>(&ids));
        return ids;
    }

    std::optional<std::string> manifestText(WORD id) const {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), RT_MANIFEST);
        if (!found) return std::nullopt;
        HGLOBAL loaded = LoadResource(module_, found);
        const void* bytes = loaded ? LockResource(loaded) : nullptr;
        if (!bytes) return std::nullopt;
        return std::string(static_cast<const char*>(bytes), SizeofResource(module_, found));
    }

private:
    static BOOL CALLBACK collect(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR ids) {
        // Integer identifiers only; a named manifest would show as a pointer value, which fails the test.
        reinterpret_cast<std::vector<ULONG_PTR>*>(ids)->push_back(reinterpret_cast<ULONG_PTR>(name));
        return TRUE;
    }

    HMODULE module_;
};

TEST(Manifest, IsResourceOneAndTheOnlyOne) {
    ResourceImage image;
    ASSERT_NE(image.get(), nullptr) << "cannot map " << VELMORA_SVC;
    EXPECT_EQ(image.manifestIds(), std::vector<ULONG_PTR>{1});
}

TEST(Manifest, TextAsWritten) {
    ResourceImage image;
    ASSERT_NE(image.get(), nullptr);
    const std::optional<std::string> text = image.manifestText(1);
    ASSERT_TRUE(text.has_value());
    const std::string wants[] = {
        R"(<assemblyIdentity type="win32" name="Quorvane.Velmora.Service" version=")" +
            projectVersion().text() + R"(" processorArchitecture="amd64"/>)",
        R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
        R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
    };
    for (const auto& want : wants)
        EXPECT_NE(text->find(want), std::string::npos) << want << "\nin\n" << *text;
}

// The activation context that the loader makes from the manifest: what Windows itself reads in it.
class ManifestContext {
public:
    ManifestContext() {
        const std::wstring exe = builtExecutable();
        ACTCTXW request{};
        request.cbSize = sizeof(request);
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = exe.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1);
        context_ = CreateActCtxW(&request);
        if (context_ == INVALID_HANDLE_VALUE) error_ = GetLastError();
    }
    ManifestContext(const ManifestContext&) = delete;
    ManifestContext& operator=(const ManifestContext&) = delete;
    ~ManifestContext() {
        if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
    }

    HANDLE get() const { return context_; }
    DWORD error() const { return error_; }

private:
    HANDLE context_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
};

TEST(Manifest, LoaderRunsItAsInvokerWithoutUiAccess) {
    ManifestContext context;
    ASSERT_NE(context.get(), INVALID_HANDLE_VALUE)
        << "the manifest does not parse: error " << context.error();
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
    ASSERT_TRUE(QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext, &level,
                             sizeof(level), nullptr));
    EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(level.UiAccess, 0u);
}

TEST(Manifest, LoaderSeesWindows10And11AsSupported) {
    ManifestContext context;
    ASSERT_NE(context.get(), INVALID_HANDLE_VALUE)
        << "the manifest does not parse: error " << context.error();
    // The element record differs between SDK versions, so look for the identifier's bytes.
    alignas(8) unsigned char buffer[1024] = {};
    SIZE_T written = 0;
    ASSERT_TRUE(QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext, buffer,
                             sizeof(buffer), &written));
    DWORD count = 0;
    std::memcpy(&count, buffer, sizeof(count));
    EXPECT_EQ(count, 1u);
    const GUID windows10 = {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    const unsigned char* id = reinterpret_cast<const unsigned char*>(&windows10);
    EXPECT_NE(std::search(buffer, buffer + written, id, id + sizeof(GUID)), buffer + written);
}

TEST(Manifest, LoaderSeesLongPathAware) {
    ManifestContext context;
    ASSERT_NE(context.get(), INVALID_HANDLE_VALUE)
        << "the manifest does not parse: error " << context.error();
    wchar_t value[16] = {};
    SIZE_T written = 0;
    ASSERT_TRUE(QueryActCtxSettingsW(0, context.get(),
                                     L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"longPathAware", value, 16, &written))
        << "error " << GetLastError();
    EXPECT_EQ(std::wstring(value), L"true");
}

}  // namespace
}  // namespace velmora::wintest

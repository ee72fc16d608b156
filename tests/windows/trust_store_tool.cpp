// orvi-test-trust.exe: puts a test CA into the machine's trusted root store and lists that store,
// so the Windows agent's TLS tests (run under wine) can trust the test relay's certificate.
//
// Usage:
//   orvi-test-trust.exe add <cert.pem|cert.der>   add (or replace) the certificate in the local
//                                                 machine's ROOT store; the first certificate of
//                                                 a PEM file is used
//   orvi-test-trust.exe list                      print the subject of every certificate in the
//                                                 ROOT system store, one UTF-8 line each
// Exit codes: 0 on success; 1 with a message on standard error otherwise.

// The agent's way into windows.h and its UTF-16 to UTF-8 conversion; windows.h comes before the
// other Win32 headers, which rely on it.
#include "agent/platform/win/win_text.h"

#include <wincrypt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvi::to_utf8;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kMaxCertificateBytes = 1 << 20;

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using HandlePtr = std::unique_ptr<void, HandleCloser>;

// WriteFile rather than stdio: the bytes reach a pipe unchanged and at once.
void write_to(DWORD std_handle, const std::string& text) {
  const HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string error_text(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(message, length) : L"";
  LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08lX", static_cast<unsigned long>(code));
  return text.empty() ? std::string("error ") + code_text
                      : to_utf8(text) + " (error " + code_text + ")";
}

int fail(const std::string& message) {
  write_to(STD_ERROR_HANDLE, "orvi-test-trust: " + message + "\n");
  return 1;
}

int fail_with_last_error(const std::string& what) {
  const DWORD code = GetLastError();
  return fail(what + ": " + error_text(code));
}

std::string subject_of(PCCERT_CONTEXT cert) {
  const DWORD flags = CERT_X500_NAME_STR;
  const DWORD size =
      CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, flags, nullptr, 0);
  if (size <= 1) return {};
  std::wstring name(size, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, flags, name.data(), size);
  name.resize(size - 1);  // the count includes the terminating NUL
  return to_utf8(name);
}

bool read_file(const wchar_t* path, std::vector<BYTE>& out, std::string& error) {
  HandlePtr file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    error = "cannot open " + to_utf8(path) + ": " + error_text(GetLastError());
    return false;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) {
    error = "cannot read " + to_utf8(path) + ": " + error_text(GetLastError());
    return false;
  }
  if (size.QuadPart == 0 || size.QuadPart > kMaxCertificateBytes) {
    error = to_utf8(path) + " is empty or too large for a certificate";
    return false;
  }
  out.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  if (!ReadFile(file.get(), out.data(), static_cast<DWORD>(out.size()), &read, nullptr) ||
      read != out.size()) {
    error = "cannot read " + to_utf8(path) + ": " + error_text(GetLastError());
    return false;
  }
  return true;
}

std::string_view as_text(const std::vector<BYTE>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Decodes the first CERTIFICATE block, so a PEM file that starts with a key still works.
bool pem_to_der(std::string_view pem, std::vector<BYTE>& der) {
  const auto length = static_cast<DWORD>(pem.size());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return false;
  }
  der.resize(size);
  if (!CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return false;
  }
  der.resize(size);
  return true;
}

int add_certificate(const wchar_t* path) {
  std::vector<BYTE> data;
  std::string error;
  if (!read_file(path, data, error)) return fail(error);
  const std::string_view text = as_text(data);
  if (const size_t begin = text.find("-----BEGIN CERTIFICATE-----"); begin != text.npos) {
    std::vector<BYTE> der;
    if (!pem_to_der(text.substr(begin), der)) {
      return fail_with_last_error("cannot decode the PEM file");
    }
    data = std::move(der);
  } else if (text.find("-----BEGIN ") != text.npos) {
    return fail(to_utf8(path) + " holds no PEM certificate");
  }

  StorePtr store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"));
  if (!store) return fail_with_last_error("cannot open the local machine's ROOT store");
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store.get(), kEncoding, data.data(),
                                        static_cast<DWORD>(data.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    return fail_with_last_error("cannot add the certificate to the ROOT store");
  }
  write_to(STD_OUTPUT_HANDLE, "added " + subject_of(added) + "\n");
  CertFreeCertificateContext(added);
  return 0;
}

int list_certificates() {
  // The store the agent reads: the system ROOT store as the current user sees it.
  StorePtr store(CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) return fail_with_last_error("cannot open the ROOT store");
  std::string lines;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
    lines += subject_of(cert) + "\n";
  }
  write_to(STD_OUTPUT_HANDLE, lines);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view command = argc > 1 ? argv[1] : L"";
  if (command == L"add" && argc == 3) return add_certificate(argv[2]);
  if (command == L"list" && argc == 2) return list_certificates();
  return fail("usage: orvi-test-trust.exe add <cert.pem|cert.der> | list");
}

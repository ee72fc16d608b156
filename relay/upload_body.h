/*
 * Lets a Beast HTTP parser write a request body into a file while hashing it. value_type owns the
 * open file, its path, the SHA-256 context and the byte count. reader is what the parser drives:
 * init first, then put for each piece. open must succeed before parsing starts, and the file
 * survives only if keep is called; otherwise discard or the destructor removes it.
 */
#pragma once
// A Beast body that streams an upload straight to disk and computes its SHA-256 on the way,
// so a 100 MiB push never sits in memory. The file is removed again unless the upload is
// kept (handed to the file store).

#include <openssl/evp.h>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "relay/secrets.h"

namespace orvi::relay {

struct UploadBody {
  class value_type {
   public:
    value_type() = default;
    // The moved-from value is left with an empty path, so its destructor deletes nothing.
    value_type(value_type&& o) noexcept
        : file_(std::move(o.file_)),
          path_(std::exchange(o.path_, {})),
          digest_(std::move(o.digest_)),
          written_(o.written_) {}
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        // Any file this value already owns is removed before it takes over the other one.
        discard();
        file_ = std::move(o.file_);
        path_ = std::exchange(o.path_, {});
        digest_ = std::move(o.digest_);
        written_ = o.written_;
      }
      return *this;
    }
    ~value_type() { discard(); }

    bool open(const std::filesystem::path& path, boost::beast::error_code& ec) {
      // write_new makes Beast fail if the file already exists, so an existing file is never
      // overwritten.
      file_.open(path.c_str(), boost::beast::file_mode::write_new, ec);
      if (ec) return false;
      // The path is recorded once the file exists, so a digest failure below still leaves it for
      // discard to remove.
      path_ = path;
      digest_.reset(EVP_MD_CTX_new());
      if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
        ec = boost::beast::errc::make_error_code(boost::beast::errc::not_enough_memory);
        return false;
      }
      return true;
    }
    std::uint64_t size() const { return written_; }
    const std::filesystem::path& path() const { return path_; }
    // Lower-case hex; call once, after the body is complete.
    std::string sha256_hex() {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      // EVP_DigestFinal_ex finishes the context, which is why this is called only once. For
      // SHA-256, len comes back as 32.
      EVP_DigestFinal_ex(digest_.get(), md, &len);
      return to_hex(md, len);
    }
    // Closes the file and leaves it for the file store.
    void keep() {
      boost::beast::error_code ec;
      file_.close(ec);
      // Clearing the path is what stops discard and the destructor from deleting the file.
      path_.clear();
    }
    void discard() {
      // An empty path means no file is owned, so repeated calls, or calls after keep, do nothing.
      if (path_.empty()) return;
      boost::beast::error_code ec;
      file_.close(ec);
      std::error_code fs_ec;
      std::filesystem::remove(path_, fs_ec);
      path_.clear();
    }

   private:
    friend struct UploadBody;
    struct DigestFree {
      void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    boost::beast::file file_;
    std::filesystem::path path_;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
    std::uint64_t written_ = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) {
      // If open was not called or failed, the parser gets bad_file_descriptor and stops before any
      // body bytes arrive.
      if (!body_.file_.is_open() || !body_.digest_) {
        ec = boost::beast::errc::make_error_code(boost::beast::errc::bad_file_descriptor);
        return;
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        std::size_t done = 0;
        // A write may accept fewer bytes than offered, so the loop resumes at `done`. Only the
        // bytes actually written are hashed, which keeps the digest in step with the file.
        while (done < b.size()) {
          const char* p = static_cast<const char*>(b.data()) + done;
          const std::size_t n = body_.file_.write(p, b.size() - done, ec);
          if (ec) return total + done;
          EVP_DigestUpdate(body_.digest_.get(), p, n);
          done += n;
        }
        total += done;
      }
      body_.written_ += total;
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace orvi::relay

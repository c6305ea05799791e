/*
 * Seals and opens small values with AES-256-GCM under a key file that belongs to the user. Seal
 * loads the key through LoadKey, creating folder and file if there is none, then encrypts under a
 * fresh nonce with the entropy as authenticated extra data. Unseal splits the value by the same
 * layout and never creates a key, since a new one could not open an older value. The key file is
 * the only lasting state, and losing or replacing it makes everything sealed under it unreadable.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/path.h"
#include "platform/errno_error_posix.h"
#include "platform/host.h"
#include "platform/random.h"
#include "platform/seal.h"
#include "platform/unique_fd_posix.h"

namespace crv::platform {
namespace {

// Sealed form: one format byte, the 12-byte nonce, the ciphertext, the 16-byte tag.
constexpr char kFormat = 1;
constexpr std::size_t kKeySize = 32;
// Twelve bytes is GCM's default nonce length, so neither Seal nor Unseal sets a length on the
// context.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kKeyName[] = "seal.key";

// The key wipes itself when it goes.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// $XDG_DATA_HOME/corvane, or ~/.local/share/corvane when that variable is unset, empty or
// relative (as the XDG rules ask).
Result<std::string> KeyDir() {
  std::string data = GetEnv("XDG_DATA_HOME").value_or("");
  if (data.empty() || data.front() != '/') {
    const std::string home = HomeDir();
    if (home.empty()) return Fail("seal key: the home folder is unknown");
    data = base::path::Join(home, ".local", "share");
  }
  return base::path::Join(data, "corvane");
}

// Creates `dir` and its missing parents with permission 0700; the last element must end up a
// folder owned by this user, and is narrowed to 0700 when it is wider.
Result<> MakePrivateDir(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash: /a/b gives /a, then /a/b, where the search
    // finds nothing and the loop ends.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    // A parent that already exists is accepted and keeps its permissions.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir", partial, errno));
    }
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the last folder fails the check
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Fail("seal key folder " + dir + " is not a folder of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(ErrnoError("chmod", dir, errno));
  }
  return {};
}

// Reads the key file. kNotFound when there is none.
Result<> ReadKey(const std::string& path, Key& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  // The checks look at the open descriptor and not at the path, so they hold for the very file
  // that is read afterwards.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return Fail("seal key " + path + " is not a 32-byte file of this user");
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) return Fail("seal key " + path + " is shorter than 32 bytes");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Repeats write until all data is out, since one call may take only part of it or be interrupted
// by a signal.
Result<> WriteAll(int fd, const std::string& path, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the key file when there is none. The key is written in full to a private temporary
// file first and then linked to its name, which fails when another process was quicker; the
// loser then reads the winner's key. A reader therefore never sees a half-written key.
Result<> CreateKey(const std::string& dir, const std::string& path) {
  auto bytes = RandomBytes(kKeySize);
  if (!bytes) return Fail(bytes.error());
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  std::string tmp = path + ".tmp";
  // Each random byte gives one hex digit by its low four bits, for example 0x3f gives f, so the
  // name gets six digits.
  for (unsigned char c : *suffix) tmp += "0123456789abcdef"[c % 16];
  // O_EXCL refuses a name that already exists, so the key goes only into a file made here with
  // mode 0600 at most.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(ErrnoError("create", tmp, errno));
  auto written = WriteAll(fd.get(), tmp, *bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  // The contents are synced before the link, so that after a crash the final name does not stand
  // for a file whose bytes never reached the disk. After a failed write or sync the link is
  // skipped, but the temporary name is still removed.
  if (written && ::fsync(fd.get()) != 0) written = Fail(ErrnoError("sync", tmp, errno));
  fd.reset();
  if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = Fail(ErrnoError("link", path, errno));
  }
  ::unlink(tmp.c_str());
  if (!written) return written;
  // Syncing the folder makes the new name itself durable. This is best effort: the key is already
  // usable, so a failure here is ignored.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

// The user's key, made on first use when `create` is set.
Result<> LoadKey(bool create, Key& key) {
  auto dir = KeyDir();
  if (!dir) return Fail(dir.error());
  const std::string path = base::path::Join(*dir, kKeyName);
  auto read = ReadKey(path, key);
  // Only a missing file leads on to creation. A key that is unreadable, of the wrong size or owned
  // by someone else is reported and left in place, because replacing it would lose the values
  // sealed under it.
  if (read || !IsNotFound(read.error()) || !create) return read;
  if (auto made = MakePrivateDir(*dir); !made) return made;
  if (auto made = CreateKey(*dir, path); !made) return made;
  // The key is read back from its final name, because another process may have linked a different
  // one first.
  return ReadKey(path, key);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s, std::size_t at) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}

// The EVP calls take lengths as int, so the casts below rely on this bound.
bool FitsInt(std::string_view s) { return s.size() < (1u << 30); }

}  // namespace

Result<std::string> Seal(std::string_view plain, std::string_view entropy) {
  if (!FitsInt(plain) || !FitsInt(entropy)) return Fail("seal: data too large");
  Key key;
  if (auto loaded = LoadKey(true, key); !loaded) return Fail(loaded.error().Wrap("seal"));
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error().Wrap("seal"));

  // A five-byte text gives 1 + 12 + 5 + 16 = 34 bytes; GCM adds no padding, so the ciphertext is
  // as long as the text.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = kFormat;
  out.replace(1, kNonceSize, *nonce);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The order is fixed: key and nonce, then the entropy with a null output, which marks it as
  // authenticated but not encrypted, then the text. The tag exists only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, U(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(entropy), static_cast<int>(entropy.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), U(out, 1 + kNonceSize), &len, U(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out, 1 + kNonceSize + len), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          U(out, 1 + kNonceSize + plain.size())) != 1) {
    return Fail("seal: encryption failed");
  }
  return out;
}

Result<std::string> Unseal(std::string_view sealed, std::string_view entropy) {
  if (!FitsInt(sealed) || !FitsInt(entropy)) return Fail("unseal: data too large");
  // The shortest value accepted is 29 bytes, that of an empty text; this check also keeps the
  // length subtraction below from wrapping around.
  if (sealed.size() < 1 + kNonceSize + kTagSize || sealed[0] != kFormat) {
    return Fail("unseal: not a sealed value");
  }
  Key key;
  if (auto loaded = LoadKey(false, key); !loaded) return Fail(loaded.error().Wrap("unseal"));
  const std::string_view nonce = sealed.substr(1, kNonceSize);
  const std::string_view cipher =
      sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  // The tag is copied because the control call takes a pointer to writable memory.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The expected tag must be set before the final step, which compares it and fails if key, nonce,
  // entropy or ciphertext differ.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, U(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(entropy), static_cast<int>(entropy.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), U(plain, 0), &len, U(cipher), static_cast<int>(cipher.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag, 0)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), U(plain, 0) + len, &tail) == 1;
  // Decrypted bytes are already in the buffer before the tag is checked, so on failure they are
  // wiped and not returned.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("unseal: the value was not sealed by this user on this computer, or is damaged");
  }
  return plain;
}

}  // namespace crv::platform

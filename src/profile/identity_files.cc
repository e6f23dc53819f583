#include "profile/identity_files.h"

#include <string>
#include <utility>

#include "platform/files.h"
#include "profile/private_files.h"

namespace zarn::profile {

Result<LocalIdentity> loadIdentity(const Config& config, std::string_view certificateFile) {
  ZARN_ASSIGN(std::string certificatePem,
              platform::readFilePrefix(localPath(config, certificateFile), kMaxProfileFileBytes));
  ZARN_ASSIGN(std::string keyPem,
              platform::readFilePrefix(localPath(config, config.keyFile), kMaxProfileFileBytes));
  ZARN_ASSIGN(crypto::Certificate certificate, crypto::Certificate::fromPem(certificatePem));
  ZARN_ASSIGN(crypto::PrivateKey key, crypto::PrivateKey::fromPem(keyPem));
  ZARN_TRY(crypto::checkKeyPair(certificate, key));
  return LocalIdentity{std::move(certificate), std::move(key)};
}

}  // namespace zarn::profile

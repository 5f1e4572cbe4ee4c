#include "pepper/PrFileTransfer.h"

#include <memory>

#include "base/encoding/PackValue.h"

namespace quorvex {

PrFileTransfer::PrFileTransfer(SmartPointer<RepObject> object, PrFileTransferDelegate* delegate)
    : m_object(std::move(object)), m_delegate(delegate) {
  if (m_object) m_object->SetPackageCallback(this, &PrFileTransfer::OnReceivePackage, nullptr);
}

PrFileTransfer::~PrFileTransfer() {
  if (m_object) m_object->SetPackageCallback(RepObjectPackageCallback());
}

std::string PrFileTransfer::GetTransferredFileName() const {
  ScopeLocker locker(m_lock);
  return m_transferredName;
}

void PrFileTransfer::OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) {
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  unsigned char kind = 0xFF;
  it >> kind;
  if (kind != kPackageStored) return;
  PackValue name;
  it >> name;
  {
    ScopeLocker locker(m_lock);
    m_transferredName = name.IsString() ? name.GetString() : std::string();
  }
  if (m_delegate) m_delegate->OnPrFileTransferCompleted(this, true);
}

}  // namespace quorvex

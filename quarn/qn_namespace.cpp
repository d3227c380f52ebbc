// The framework's private namespace holder.
#include "quarn/qn_namespace.h"

#include <mutex>

namespace qn_namespace_detail {
// Guards the creation and copying of gInstance; available_ is atomic and is read and written
// outside this lock.
std::mutex gInstanceMutex;
std::shared_ptr<CQnPrivateNamespace> gInstance;
}  // namespace qn_namespace_detail

std::shared_ptr<CQnPrivateNamespace> CQnPrivateNamespace::GetInstance() {
    std::lock_guard<std::mutex> lock(qn_namespace_detail::gInstanceMutex);
    if (!qn_namespace_detail::gInstance) {
        // Uses new because the private constructor is out of reach for std::make_shared.
        qn_namespace_detail::gInstance = std::shared_ptr<CQnPrivateNamespace>(new CQnPrivateNamespace());
    }
    return qn_namespace_detail::gInstance;
}

// The temporary shared_ptr keeps the holder alive during the load.
bool CQnPrivateNamespace::IsAvailable() { return GetInstance()->available_.load(); }

void CQnPrivateNamespace::SetAvailable(bool available) { GetInstance()->available_.store(available); }

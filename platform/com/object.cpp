// QueryInterface from an interface list and the connection point.
#include "platform/com/object.h"

namespace kov::com {

// Answers interface queries from a fixed list and implements the event side of the object model: a
// ConnectionPoint that holds sinks, and enumerators over connections and over a container's single
// point. Advise stores a referenced sink under a cookie, Unadvise removes it, and Sinks or
// EnumConnections copy the list under the lock with a reference on each sink. Those copies are
// then used without the lock, so a sink may call back into the point. Pointers handed out through
// out-arguments carry a reference that the receiver must release.
HRESULT ComQueryInterface(REFIID riid, void** ppv, std::initializer_list<ComInterfaceEntry> entries) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (entries.size() == 0) return E_NOINTERFACE;
    IUnknown* found = nullptr;
    if (riid == IID_IUnknown) {
        // Answering IUnknown from the first entry each time gives one object the same IUnknown
        // pointer on every query, which COM uses to compare identity. Reordering a class's entries
        // changes that pointer.
        found = entries.begin()->object;
    } else {
        for (const ComInterfaceEntry& e : entries) {
            if (*e.iid == riid) {
                found = e.object;
                break;
            }
        }
    }
    if (found == nullptr) return E_NOINTERFACE;
    found->AddRef();
    *ppv = found;
    return S_OK;
}

namespace connection_point_detail {

// Enumerator over a snapshot of connections; owns one reference per sink.
class ConnectionEnumerator final : public ComObjectBase, public IEnumConnections {
public:
    // Takes over the references that items already holds and adds none, so whoever builds the
    // vector must AddRef each sink first.
    ConnectionEnumerator(ComModule& module, std::vector<CONNECTDATA> items) : ComObjectBase(module), items_(std::move(items)) {}
    ~ConnectionEnumerator() override {
        for (CONNECTDATA& c : items_) c.pUnk->Release();
    }
    KOV_COM_IUNKNOWN_IMPL({&IID_IEnumConnections, static_cast<IEnumConnections*>(this)})

    HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
        // fetched may be null only for a count of 0 or 1, where the result code already tells how
        // many were written.
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG n = 0;
        // With 3 items and next_ at 2, Next(5) writes one entry, sets fetched to 1 and answers
        // S_FALSE. Each entry written gets its own reference for the caller.
        for (; n < count && next_ < items_.size(); ++n, ++next_) {
            out[n] = items_[next_];
            out[n].pUnk->AddRef();
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        const std::size_t left = items_.size() - next_;
        // Stops at the end: with 3 items and next_ at 1, Skip(5) moves by 2 and answers S_FALSE.
        next_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnections** out) override {
        if (out == nullptr) return E_POINTER;
        // The copy's destructor will release every sink, so it needs references of its own, taken
        // before it exists; they are given back when the allocation fails.
        for (CONNECTDATA& c : items_) c.pUnk->AddRef();
        auto* copy = new (std::nothrow) ConnectionEnumerator(Module(), items_);
        if (copy == nullptr) {
            for (CONNECTDATA& c : items_) c.pUnk->Release();
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        copy->next_ = next_;
        // A new object starts at 0 references; this one belongs to the caller.
        copy->AddRef();
        *out = copy;
        return S_OK;
    }

private:
    std::vector<CONNECTDATA> items_;
    // Never exceeds items_.size(), which keeps the subtraction in Skip from wrapping around.
    std::size_t next_ = 0;
};

}  // namespace connection_point_detail

ConnectionPoint::ConnectionPoint(ComModule& module, REFIID outgoing, IConnectionPointContainer* container)
    : ComObjectBase(module), outgoing_(outgoing), container_(container) {}

// Releases the sinks that were never unadvised. It takes no lock, since it runs when the last
// reference has gone.
ConnectionPoint::~ConnectionPoint() {
    for (Connection& c : connections_) c.sink->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = outgoing_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    // DetachContainer clears the pointer under this same lock, so it cannot become null between
    // the check and the AddRef. After a detach the caller gets null and E_UNEXPECTED.
    std::lock_guard<std::mutex> guard(lock_);
    *container = container_;
    if (container_ == nullptr) return E_UNEXPECTED;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    void* asked = nullptr;
    // The sink is queried before the lock is taken, because its QueryInterface is foreign code
    // that may call back into this point.
    if (FAILED(sink->QueryInterface(outgoing_, &asked)) || asked == nullptr) {
        // Event interfaces are often plain dispinterfaces: IDispatch will do.
        if (FAILED(sink->QueryInterface(IID_IDispatch, &asked)) || asked == nullptr) return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Counted up under the lock from 1, which leaves 0 free to mean no connection, as *cookie does
    // on failure.
    const DWORD id = nextCookie_++;
    // Keeps the reference that QueryInterface took, so no further AddRef is needed; Unadvise or
    // the destructor releases it.
    connections_.push_back({id, static_cast<IUnknown*>(asked)});
    *cookie = id;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    IUnknown* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->cookie == cookie) {
                sink = it->sink;
                // Erasing keeps the rest in the order they were advised, so the front stays the
                // oldest connection.
                connections_.erase(it);
                break;
            }
        }
    }
    if (sink == nullptr) return CONNECT_E_NOCONNECTION;
    // Released outside the lock: this may be the sink's last reference, and its destructor could
    // call back into this point.
    sink->Release();
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
    if (out == nullptr) return E_POINTER;
    std::vector<CONNECTDATA> items;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Connection& c : connections_) {
            // Referenced while the lock is held, so an Unadvise on another thread cannot free a
            // sink before the enumerator owns it.
            c.sink->AddRef();
            items.push_back({c.sink, c.cookie});
        }
    }
    return EnumerateConnections(Module(), std::move(items), out);
}

HRESULT EnumerateConnections(ComModule& module, std::vector<CONNECTDATA> items, IEnumConnections** out) {
    if (out == nullptr) {
        // The references came in with items, so they must be dropped on this path too, or the
        // sinks would leak.
        for (CONNECTDATA& item : items) item.pUnk->Release();
        return E_POINTER;
    }
    return ComCreate<connection_point_detail::ConnectionEnumerator>(IID_IEnumConnections,
                                                                    reinterpret_cast<void**>(out), module,
                                                                    std::move(items));
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(connections_.size());
    // The ComPtr constructor takes a reference on each sink, so the snapshot stays usable after an
    // Unadvise. A sink removed meanwhile can therefore still be called by someone holding an older
    // snapshot.
    for (const Connection& c : connections_) out.emplace_back(c.sink);
    return out;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks(DWORD& firstCookie) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Read under the same lock as the list, so the two belong together. With cookies 1 and 2
    // advised this is 1, and after Unadvise(1) it is 2.
    firstCookie = connections_.empty() ? 0 : connections_.front().cookie;
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(connections_.size());
    for (const Connection& c : connections_) out.emplace_back(c.sink);
    return out;
}

// Called by the container's owner before the container goes, as the stored pointer holds no
// reference. The sinks stay connected.
void ConnectionPoint::DetachContainer() {
    std::lock_guard<std::mutex> guard(lock_);
    container_ = nullptr;
}

namespace one_point_detail {

// Enumerates the single connection point of a container.
class OnePointEnumerator final : public ComObjectBase, public IEnumConnectionPoints {
public:
    // point_ takes its own reference, so the point outlives its container's hold while the
    // enumerator exists. done starts true when cloning an enumerator that is already past the
    // point.
    OnePointEnumerator(ComModule& module, IConnectionPoint* point, bool done)
        : ComObjectBase(module), point_(point), done_(done) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IEnumConnectionPoints, static_cast<IEnumConnectionPoints*>(this)})
    HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG n = 0;
        // At most one entry is ever written: Next(2) from the start writes the point, sets fetched
        // to 1 and answers S_FALSE. A null point gives no entry.
        if (count > 0 && !done_ && point_) {
            point_->AddRef();
            out[n++] = point_.Get();
            done_ = true;
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        if (count == 0) return S_OK;
        const bool had = !done_;
        done_ = true;
        // Only one step exists, so Skip(1) from the start succeeds while Skip(2) moves to the end
        // and answers S_FALSE.
        return had && count == 1 ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        done_ = false;
        return S_OK;
    }
    HRESULT Clone(IEnumConnectionPoints** out) override {
        if (out == nullptr) return E_POINTER;
        // Hands over done_ so that the clone continues from the same position.
        return ComCreate<OnePointEnumerator>(IID_IEnumConnectionPoints, reinterpret_cast<void**>(out), Module(),
                                             point_.Get(), done_);
    }

private:
    ComPtr<IConnectionPoint> point_;
    bool done_;
};

}  // namespace one_point_detail

HRESULT EnumerateOneConnectionPoint(ComModule& module, IConnectionPoint* point, IEnumConnectionPoints** out) {
    if (out == nullptr) return E_POINTER;
    return ComCreate<one_point_detail::OnePointEnumerator>(IID_IEnumConnectionPoints, reinterpret_cast<void**>(out),
                                                           module, point, false);
}

HRESULT FindOneConnectionPoint(REFIID riid, REFIID outgoing, IConnectionPoint* point, IConnectionPoint** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Compares ids only and does not query the point, so asking for IID_IUnknown or
    // IID_IConnectionPoint finds nothing unless that is the outgoing id.
    if (!(riid == outgoing) || point == nullptr) return CONNECT_E_NOCONNECTION;
    point->AddRef();
    *out = point;
    return S_OK;
}

}  // namespace kov::com

// Object bases: the live-object count of a module, reference counting,
// QueryInterface from a list of interfaces, a smart pointer, a class factory
// template and a connection point that keeps a list of sinks.
#pragma once

#include <atomic>
#include <concepts>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/com/interfaces.h"

namespace kov::com {

// One per module (shared library): counts its live objects and server locks,
// which decides whether the module can be unloaded.
class ComModule {
public:
    void Lock() { locks_.fetch_add(1); }
    void Unlock() { locks_.fetch_sub(1); }
    long LockCount() const { return locks_.load(); }
    // S_OK when nothing of the module is alive, else S_FALSE.
    HRESULT CanUnloadNow() const { return LockCount() == 0 ? S_OK : S_FALSE; }

private:
    std::atomic<long> locks_{0};
};

// Base of every object: counts itself in its module while it lives and keeps
// the reference count. A new object starts at 0 references; the first
// QueryInterface (or AddRef) by its creator takes the first.
class ComObjectBase {
public:
    explicit ComObjectBase(ComModule& module) : module_(module) { module_.Lock(); }
    ComObjectBase(const ComObjectBase&) = delete;
    ComObjectBase& operator=(const ComObjectBase&) = delete;
    virtual ~ComObjectBase() { module_.Unlock(); }

protected:
    ULONG InternalAddRef() { return refs_.fetch_add(1) + 1; }
    // Deletes the object when the last reference goes.
    ULONG InternalRelease() {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    ComModule& Module() const { return module_; }

private:
    ComModule& module_;
    std::atomic<ULONG> refs_{0};
};

// Puts AddRef, Release and QueryInterface into a class derived from
// ComObjectBase and one or more interfaces; the arguments are the class's
// interfaces as ComInterfaceEntry values, the first also answering IUnknown:
//   KOV_COM_IUNKNOWN_IMPL({&IID_IFoo, static_cast<IFoo*>(this)})
#define KOV_COM_IUNKNOWN_IMPL(...)                                                           \
    ::kov::com::ULONG AddRef() override { return InternalAddRef(); }                        \
    ::kov::com::ULONG Release() override { return InternalRelease(); }                      \
    ::kov::com::HRESULT QueryInterface(::kov::com::REFIID riid, void** ppv) override {      \
        return ::kov::com::ComQueryInterface(riid, ppv, {__VA_ARGS__});                     \
    }

struct ComInterfaceEntry {
    const IID* iid;
    IUnknown* object;  // the object seen through that interface
};

// Finds riid in entries, AddRefs and answers the matching pointer; the first
// entry also answers IID_IUnknown. E_NOINTERFACE (and *ppv null) otherwise.
HRESULT ComQueryInterface(REFIID riid, void** ppv, std::initializer_list<ComInterfaceEntry> entries);

// Owning interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Adopts a pointer whose reference the caller already holds.
    static ComPtr Attach(T* p) {
        ComPtr out;
        out.p_ = p;
        return out;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-arguments: releases what is held and answers the slot.
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

private:
    T* p_ = nullptr;
};

// Creates a T (constructed with args), asks it for riid; the object is
// deleted again when it does not have the interface. A T with a member
// HRESULT FinalConstruct() has it called first (holding one reference); its
// failure deletes the object and is the result.
template <class T, class... Args>
HRESULT ComCreate(REFIID riid, void** ppv, Args&&... args) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object == nullptr) return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = S_OK;
    if constexpr (requires(T& t) { { t.FinalConstruct() } -> std::same_as<HRESULT>; }) {
        hr = object->FinalConstruct();
    }
    if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// Class factory of T (T is constructed from the module); no aggregation.
template <class T>
class ComClassFactory final : public ComObjectBase, public IClassFactory {
public:
    explicit ComClassFactory(ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IClassFactory, static_cast<IClassFactory*>(this)})
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return ComCreate<T>(riid, ppv, Module());
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            Module().Lock();
        } else {
            Module().Unlock();
        }
        return S_OK;
    }
};

// A connection point for one outgoing interface: keeps the advised sinks
// (each asked for that interface) under cookies 1, 2, ...; Sinks() answers a
// referenced snapshot, so firing never holds the lock while a sink runs.
class ConnectionPoint final : public ComObjectBase, public IConnectionPoint {
public:
    ConnectionPoint(ComModule& module, REFIID outgoing, IConnectionPointContainer* container);
    ~ConnectionPoint() override;
    KOV_COM_IUNKNOWN_IMPL({&IID_IConnectionPoint, static_cast<IConnectionPoint*>(this)})

    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** out) override;

    std::vector<ComPtr<IUnknown>> Sinks() const;
    // The same, with the cookie of the first sink (0 when there is none) taken
    // in the same step, so a caller can tell when the first sink changed.
    std::vector<ComPtr<IUnknown>> Sinks(DWORD& firstCookie) const;
    // The container is not referenced; its owner clears it before it goes.
    void DetachContainer();

private:
    struct Connection {
        DWORD cookie;
        IUnknown* sink;  // referenced
    };
    const IID outgoing_;
    IConnectionPointContainer* container_;
    mutable std::mutex lock_;
    std::vector<Connection> connections_;
    DWORD nextCookie_ = 1;
};

// An enumerator over the given connections; it takes over the reference on
// each sink that items holds.
HRESULT EnumerateConnections(ComModule& module, std::vector<CONNECTDATA> items, IEnumConnections** out);

// The answers of a container with one connection point (point may be null
// while it is being made or taken down):
// EnumConnectionPoints: an enumerator over that one point;
HRESULT EnumerateOneConnectionPoint(ComModule& module, IConnectionPoint* point, IEnumConnectionPoints** out);
// FindConnectionPoint: the point (a new reference) when riid is its outgoing
// interface, else CONNECT_E_NOCONNECTION.
HRESULT FindOneConnectionPoint(REFIID riid, REFIID outgoing, IConnectionPoint* point, IConnectionPoint** out);

}  // namespace kov::com

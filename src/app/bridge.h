// The window's signal carrier: workers emit here, the GUI thread runs the handlers.
#pragma once

// standard library
#include <memory>
#include <typeinfo>
#include <utility>

// Qt
#include <QMetaType>
#include <QObject>
#include <QString>

// ours
#include "engine/core.h"

namespace brisora {

/// Any value of the program carried by reference through a queued signal: made once by the
/// emitter, never changed afterwards, shared by every copy of the handle. A default-made
/// payload holds none. Copies are cheap (one reference count) and safe on any thread.
class Payload {
public:
    Payload() = default;

    /// Moves `value` into a new shared holder.
    template <class T>
    static Payload of(T value) {
        return share(std::make_shared<const T>(std::move(value)));
    }
    /// Carries an object someone already shares; a null pointer gives none.
    template <class T>
    static Payload share(std::shared_ptr<const T> value) {
        Payload p;
        if (value) {
            p.value_ = std::move(value);
            p.type_ = &typeid(T);
        }
        return p;
    }
    template <class T>
    static Payload share(std::shared_ptr<T> value) {
        return share(std::shared_ptr<const T>(std::move(value)));
    }

    bool is_none() const { return !value_; }
    explicit operator bool() const { return bool(value_); }

    /// Whether the payload holds a T (none holds nothing).
    template <class T>
    bool holds() const {
        return value_ && *type_ == typeid(T);
    }
    /// The value held. Throws ValueError for none or for another type, never misreads memory.
    template <class T>
    const T& get() const {
        check<T>();
        return *static_cast<const T*>(value_.get());
    }
    /// The shared holder itself, so the GUI thread can keep the value past the handler.
    template <class T>
    std::shared_ptr<const T> shared() const {
        check<T>();
        return std::static_pointer_cast<const T>(value_);
    }
    /// Address of the object held (null for none): equal for every copy of one payload.
    const void* identity() const { return value_.get(); }
    /// Name of the type held, for messages; empty for none.
    const char* type_name() const { return type_ ? type_->name() : ""; }

private:
    template <class T>
    void check() const {
        if (!value_) throw ValueError("the payload holds none");
        if (*type_ != typeid(T))
            throw ValueError(std::string("the payload holds ") + type_->name() + ", not " + typeid(T).name());
    }

    std::shared_ptr<const void> value_;
    const std::type_info* type_ = nullptr;
};

/// The carrier. It holds no state and decides nothing: it lives on the GUI thread, workers
/// emit from their own threads, and Qt queues every emission to the window's handlers in the
/// order a thread made them (the nested loop of a modal dialog delivers them too).
class _Bridge : public QObject {
    Q_OBJECT
signals:
    void thumb(const QString& path, const brisora::Payload& picture);
    void engine(int serial, const brisora::Payload& info);
    void display(int generation, const QString& path, const brisora::Payload& payload);
    void exportProgress(int index, double fraction);
    void exportStep(int index, const QString& step);
    void exportItem(int index, const QString& state, const QString& detail);
    void exportResult(int index, const brisora::Payload& entry);
    void exportDone(bool cancelled);
    void estimate(int generation, const brisora::Payload& found);
    void refill(int generation, const QString& path, const brisora::Payload& result);
};

}  // namespace brisora

Q_DECLARE_METATYPE(brisora::Payload)

// The secret store over the Secret Service through libsecret's binary-safe calls.
#include "murnvale/platformmac/LibsecretStore.h"

// Items are addressed by their D-Bus path between calls; libsecret still
// files its path functions under the "unstable" heading, unchanged for years.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

namespace {

// Keeps secrets as Secret Service items, looked up by a service and account pair and afterwards
// addressed by their D-Bus path. Operations first take a reference to the shared service proxy,
// then reach their item or collection, and report the outcome as a status code. The proxy lives in
// Connection under a mutex; forget() drops it on a notAvailable status so that the next call
// connects afresh. find() and add() produce the references that read(), update() and remove()
// take.
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema& schema() {
    // Matched on the two attributes alone, whatever program made the item.
    static const SecretSchema s = {
        "local.murnvale.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

// Lets a unique_ptr release a GObject reference instead of deleting the object. The pointer handed
// in must carry a reference that the holder may give up.
template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, Unref<T>>;

// Frees the GError when the scope ends. GLib wants the pointer to be null when a call starts, so a
// holder can be passed again only if the earlier call left no error, as add() does after it has
// its collection.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

// The table stores bare pointers and frees neither keys nor values, so the two strings must live
// as long as it does. They are copies of the views because the hash table and libsecret need a
// terminating zero, which a view may lack. Copying is disabled, since two objects would release
// the same table.
struct Attributes {
    std::string service;
    std::string account;
    GHashTable* table;
    Attributes(std::string_view s, std::string_view a)
        : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct SecretValueRef {
    SecretValue* value;
    // data() of an empty vector may be null, so a literal is passed with length 0 instead.
    // libsecret copies the bytes, so the vector need not outlive this object.
    explicit SecretValueRef(const Bytes& bytes)
        : value(secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data()),
                                 static_cast<gssize>(bytes.size()), kContentType)) {}
    ~SecretValueRef() { secret_value_unref(value); }
};

// Owns the list nodes and one reference to each object in them.
struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// Our statuses from a libsecret or D-Bus error. Only the kind is kept: the
// message may quote attributes and is not logged.
int statusOf(const GError* error) {
    if (!error) return SecretStatus::ok;
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED) return SecretStatus::interactionNotAllowed;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return SecretStatus::itemNotFound;
    }
    // A path whose item has been deleted can surface as this D-Bus error rather than as one of
    // libsecret's own.
    if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_UNKNOWN_OBJECT) return SecretStatus::itemNotFound;
    // Whatever is not recognised above lands here, and this is the status on which forget() drops
    // the proxy.
    return SecretStatus::notAvailable;
}

std::uint64_t sequenceOf(const char* path) {
    // gnome-keyring numbers the items of a collection in creation order.
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (!slash) return 0;
    std::uint64_t n = 0;
    for (const char* p = slash + 1; *p; ++p) {
        // A path ending in /12 gives 1, then 1 * 10 + 2 = 12. One ending in /a7 gives 0, the same
        // as a null path.
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return n;
}

}  // namespace

// The mutex guards the pointer only. Callers leave serviceOf() with a reference of their own, so
// their later D-Bus calls run without the lock.
struct LibsecretStore::Connection {
    std::mutex mutex;
    GRef<SecretService> service;
};

namespace {
SecretItem describe(::SecretItem* item) {
    murnvale::SecretItem out;
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // The path string belongs to the proxy, so it is copied; itemOf() later opens the item again
    // from it.
    out.reference = path ? path : "";
    out.created = static_cast<std::int64_t>(secret_item_get_created(item));
    out.sequence = sequenceOf(path);
    out.locked = secret_item_get_locked(item);
    return out;
}
}  // namespace

LibsecretStore::LibsecretStore() : connection_(std::make_unique<Connection>()) {}

LibsecretStore::~LibsecretStore() = default;

namespace {

// The service proxy, connected on first use and again after a failure.
int serviceOf(LibsecretStore::Connection& c, GRef<SecretService>& out) {
    // Held while connecting too, so that two first callers cannot each open a proxy.
    std::lock_guard lock(c.mutex);
    if (c.service) {
        // A second reference keeps the proxy alive for this caller even if another thread runs
        // forget() meanwhile.
        out.reset(SECRET_SERVICE(g_object_ref(c.service.get())));
        return SecretStatus::ok;
    }
    // A proxy of our own rather than libsecret's shared one, so that a
    // failure here is retried on the next call.
    ErrorHolder error;
    auto* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                             error.out());
    if (!service) {
        logging::category("Keychain")->warn("the Secret Service is not available");
        return SecretStatus::notAvailable;
    }
    c.service.reset(service);
    out.reset(SECRET_SERVICE(g_object_ref(service)));
    return SecretStatus::ok;
}

void forget(LibsecretStore::Connection& c, int status) {
    // A locked, missing or cancelled item says nothing about the connection, so the proxy stays
    // for those.
    if (status != SecretStatus::notAvailable) return;
    std::lock_guard lock(c.mutex);
    c.service.reset();
}

// Unlocks the objects (items or a collection) when interaction is allowed.
int unlockObjects(SecretService* service, GList* objects, bool interactionAllowed) {
    // Refused before any D-Bus call is made, so no prompt can appear.
    if (!interactionAllowed) return SecretStatus::interactionNotAllowed;
    ErrorHolder error;
    GList* unlocked = nullptr;
    gint n = secret_service_unlock_sync(service, objects, nullptr, &unlocked, error.out());
    g_list_free_full(unlocked, g_object_unref);
    if (error.error) return statusOf(error.error);
    // The call can end without an error and still unlock too little, as when the prompt is
    // dismissed. With 3 objects and 2 unlocked the result is userCanceled.
    return n >= static_cast<gint>(g_list_length(objects)) ? SecretStatus::ok : SecretStatus::userCanceled;
}

int itemOf(SecretService* service, const murnvale::SecretItem& ref, bool interactionAllowed, GRef<::SecretItem>& out) {
    ErrorHolder error;
    out.reset(secret_item_new_for_dbus_path_sync(service, ref.reference.c_str(), SECRET_ITEM_NONE, nullptr,
                                                  error.out()));
    if (!out) return error.error ? statusOf(error.error) : SecretStatus::itemNotFound;
    if (secret_item_get_locked(out.get())) {
        // A single list node on the stack that borrows the item, so it must not be passed to
        // g_list_free().
        GList one{out.get(), nullptr, nullptr};
        return unlockObjects(service, &one, interactionAllowed);
    }
    return SecretStatus::ok;
}

}  // namespace

int LibsecretStore::find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) {
    // Emptied first, so that a failure leaves no results of an earlier search.
    items.clear();
    GRef<SecretService> proxy;
    if (int s = serviceOf(*connection_, proxy); s != SecretStatus::ok) return s;
    Attributes attributes(service, account);
    ErrorHolder error;
    ItemList found;
    // SECRET_SEARCH_ALL asks for all matches instead of the first. Neither unlocking nor loading
    // the secrets is requested, so the search itself raises no prompt.
    found.list = secret_service_search_sync(proxy.get(), &schema(), attributes.table, SECRET_SEARCH_ALL, nullptr,
                                            error.out());
    // A null list is also GLib's empty list, so only the error tells a failure from a search
    // without matches.
    if (error.error) {
        int s = statusOf(error.error);
        forget(*connection_, s);
        return s;
    }
    GList* locked = nullptr;
    // The nodes borrow items that found owns, hence g_list_free() below and not
    // g_list_free_full(), which would drop their references twice.
    for (GList* i = found.list; i; i = i->next)
        if (secret_item_get_locked(static_cast<::SecretItem*>(i->data))) locked = g_list_append(locked, i->data);
    bool unlockedAll = false;
    // Without interaction, locked items are still returned and marked as locked. With it, an
    // unlock that fails or is cancelled fails the whole search.
    if (locked && interactionAllowed()) {
        int s = unlockObjects(proxy.get(), locked, true);
        g_list_free(locked);
        if (s != SecretStatus::ok) return s;
        unlockedAll = true;
    } else {
        g_list_free(locked);
    }
    for (GList* i = found.list; i; i = i->next) {
        auto item = describe(static_cast<::SecretItem*>(i->data));
        // The item proxy caches its locked property and may not have seen the change yet, so the
        // flag follows from the unlock's result.
        if (unlockedAll) item.locked = false;
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end());
    return SecretStatus::ok;
}

int LibsecretStore::read(const SecretItem& ref, Bytes& secret) {
    GRef<SecretService> proxy;
    if (int s = serviceOf(*connection_, proxy); s != SecretStatus::ok) return s;
    GRef<::SecretItem> item;
    if (int s = itemOf(proxy.get(), ref, interactionAllowed(), item); s != SecretStatus::ok) return s;
    ErrorHolder error;
    // itemOf() opens the item with SECRET_ITEM_NONE, which leaves the secret out, so it must be
    // loaded before it can be fetched.
    if (!secret_item_load_secret_sync(item.get(), nullptr, error.out())) {
        int s = error.error ? statusOf(error.error) : SecretStatus::notAvailable;
        forget(*connection_, s);
        return s;
    }
    SecretValue* value = secret_item_get_secret(item.get());
    if (!value) return SecretStatus::notAvailable;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied by length, so zero bytes inside the secret survive. The copy has to come before the
    // unref, which may free the data.
    secret.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(value);
    return SecretStatus::ok;
}

int LibsecretStore::add(std::string_view service, std::string_view account, std::string_view label,
                        const Bytes& secret, SecretItem* created) {
    GRef<SecretService> proxy;
    if (int s = serviceOf(*connection_, proxy); s != SecretStatus::ok) return s;
    ErrorHolder error;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(proxy.get(), SECRET_COLLECTION_DEFAULT,
                                                                       SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection) {
        int s = error.error ? statusOf(error.error) : SecretStatus::notAvailable;
        forget(*connection_, s);
        // itemNotFound speaks of a secret, so a missing collection is reported as notAvailable.
        // forget() has seen the unmapped status by then and keeps the proxy in that case.
        return s == SecretStatus::itemNotFound ? SecretStatus::notAvailable : s;
    }
    // An item cannot be created in a locked collection, so the unlock comes first; without
    // interaction add() ends here.
    if (secret_collection_get_locked(collection.get())) {
        GList one{collection.get(), nullptr, nullptr};
        if (int s = unlockObjects(proxy.get(), &one, interactionAllowed()); s != SecretStatus::ok) return s;
    }
    Attributes attributes(service, account);
    SecretValueRef value(secret);
    std::string labelText(label);
    // SECRET_ITEM_CREATE_NONE: a new item beside any match, never a replacement.
    GRef<::SecretItem> item(secret_item_create_sync(collection.get(), &schema(), attributes.table, labelText.c_str(),
                                                    value.value, SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (!item) {
        int s = error.error ? statusOf(error.error) : SecretStatus::notAvailable;
        forget(*connection_, s);
        return s;
    }
    if (created) *created = describe(item.get());
    return SecretStatus::ok;
}

int LibsecretStore::update(const SecretItem& ref, const Bytes& secret) {
    GRef<SecretService> proxy;
    if (int s = serviceOf(*connection_, proxy); s != SecretStatus::ok) return s;
    GRef<::SecretItem> item;
    if (int s = itemOf(proxy.get(), ref, interactionAllowed(), item); s != SecretStatus::ok) return s;
    SecretValueRef value(secret);
    ErrorHolder error;
    // Only the secret is replaced; the item keeps its path, so references from an earlier find()
    // still lead to it.
    if (!secret_item_set_secret_sync(item.get(), value.value, nullptr, error.out())) {
        int s = error.error ? statusOf(error.error) : SecretStatus::notAvailable;
        forget(*connection_, s);
        return s;
    }
    return SecretStatus::ok;
}

int LibsecretStore::remove(const SecretItem& ref) {
    GRef<SecretService> proxy;
    if (int s = serviceOf(*connection_, proxy); s != SecretStatus::ok) return s;
    GRef<::SecretItem> item;
    // Removal also needs the item unlocked: without interaction a locked one stays in place and
    // interactionNotAllowed is returned.
    if (int s = itemOf(proxy.get(), ref, interactionAllowed(), item); s != SecretStatus::ok) return s;
    ErrorHolder error;
    if (!secret_item_delete_sync(item.get(), nullptr, error.out())) {
        int s = error.error ? statusOf(error.error) : SecretStatus::notAvailable;
        forget(*connection_, s);
        return s;
    }
    return SecretStatus::ok;
}

int LibsecretStore::lockDefaultCollection() {
    GRef<SecretService> proxy;
    if (int s = serviceOf(*connection_, proxy); s != SecretStatus::ok) return s;
    ErrorHolder error;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(proxy.get(), SECRET_COLLECTION_DEFAULT,
                                                                       SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection) return error.error ? statusOf(error.error) : SecretStatus::notAvailable;
    GList one{collection.get(), nullptr, nullptr};
    GList* locked = nullptr;
    secret_service_lock_sync(proxy.get(), &one, nullptr, &locked, error.out());
    // The returned list owns its nodes and references, unlike the stack node that was passed in.
    g_list_free_full(locked, g_object_unref);
    return error.error ? statusOf(error.error) : SecretStatus::ok;
}

}  // namespace murnvale

// SPDX-License-Identifier: MIT
// conn_props.cpp -- connection properties: sasl_setprop and sasl_getprop.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/saslutil.h"
#include "internal/md5.h"
#include "internal/hostname.h"
#include "internal/plugin_loader.h"
#include "internal/stores.h"
#include "internal/sides.h"
#include "internal/utils_table.h"

using velkor::mem_free;

namespace {

// Reads and changes the properties of one connection by number. sasl_setprop checks a value,
// stores it, and for some properties tells the connection's side through an optional hook so that
// it can keep its own copy in step. Text and channel bindings are copied into blocks the
// connection owns, with the new value ready before the old one is freed. sasl_getprop mostly hands
// out pointers into the connection itself, so what a caller gets lasts only until that property
// changes or the connection goes.
constexpr const char kModule[] = "common";

// Lets the side mirror a property just changed in the common part.
void property_changed(sasl_conn_t *conn, int propnum) noexcept {
    if (conn->side->property_changed) conn->side->property_changed(conn, propnum);
}

int set_address(sasl_conn_t *conn, bool local, const char *value) noexcept {
    // A reference to the pointer itself, so that one body serves both addresses and can replace or
    // clear either.
    char *&field = local ? conn->iplocalport : conn->ipremoteport;
    if (!value) {
        mem_free(field);
        field = nullptr;
    } else {
        const size_t size = std::strlen(value) + 1;
        // The address is only checked here, so no output buffer is passed. On a bad value the old
        // address stays in place.
        if (size > kIpPortSize || _sasl_ipfromstring(value, nullptr, 0) != SASL_OK) {
            sasl_seterror(conn, 0, local ? "Bad IPLOCALPORT value" : "Bad IPREMOTEPORT value");
            return SASL_BADPARAM;
        }
        // The text at its own size; a longer one than the last needs a new block.
        // (value may be the old text itself).
        if (!field || std::strlen(field) + 1 < size) {
            // The held text's length stands for the room in its block, so after a shorter address
            // a longer one gets a new block even if the old block could hold it.
            auto *copy = static_cast<char *>(velkor::mem_alloc(size));
            if (!copy) return MEMERROR(conn, kModule);
            std::memcpy(copy, value, size);
            // Freed only after the copy, since value may point into this very block.
            mem_free(field);
            field = copy;
        } else {
            // The two texts may overlap when value is the stored address or a part of it, which
            // memcpy does not allow.
            std::memmove(field, value, size);
        }
    }
    property_changed(conn, local ? SASL_IPLOCALPORT : SASL_IPREMOTEPORT);
    return SASL_OK;
}

// Binding type names: letters, digits, "." and "-".
bool valid_binding_name(const char *name) noexcept {
    size_t n = 0;
    for (; name[n]; ++n) {
        char c = name[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        // The length test comes before the count goes up, so a name of exactly
        // kMaxChannelBindingName characters passes and one more is refused.
        if (!ok || n >= kMaxChannelBindingName) return false;
    }
    return n > 0;
}

// Replace the connection's channel binding with a copy of cb (NULL clears):
// the record, the name and the bytes in one block.
int set_channel_binding(sasl_conn_t *conn, const sasl_channel_binding_t *cb) noexcept {
    if (!cb) {
        mem_free(conn->channel_binding);
        conn->channel_binding = nullptr;
        return SASL_OK;
    }
    // The name is tested for null before it is scanned, and the length is bounded before it enters
    // the size sum below. A refused binding leaves the current one in force.
    if (!cb->name || !valid_binding_name(cb->name) || !cb->data || cb->len == 0 ||
        cb->len > kMaxChannelBinding) {
        sasl_seterror(conn, 0, "Bad CHANNEL_BINDING value");
        return SASL_BADPARAM;
    }
    size_t namelen = std::strlen(cb->name);
    // For a 10-character name and 12 bytes of data this asks for the record plus 10 + 1 + 12 = 23
    // bytes. A single mem_free then releases all three parts.
    auto *copy = static_cast<sasl_channel_binding_t *>(
        velkor::mem_alloc(sizeof(sasl_channel_binding_t) + namelen + 1 + cb->len));
    if (!copy) return MEMERROR(conn, kModule);
    char *name = reinterpret_cast<char *>(copy + 1);
    unsigned char *data = reinterpret_cast<unsigned char *>(name + namelen + 1);
    std::memcpy(name, cb->name, namelen + 1);
    std::memcpy(data, cb->data, cb->len);
    copy->name = name;
    // Any non-zero value is stored as 1.
    copy->critical = cb->critical ? 1 : 0;
    copy->len = cb->len;
    copy->data = data;
    // Last, because cb may be the current binding itself, as handed out by sasl_getprop; its name
    // and data have been copied by now.
    mem_free(conn->channel_binding);
    conn->channel_binding = copy;
    return SASL_OK;
}

}  // namespace

extern "C" int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value) noexcept {
    if (!conn) return SASL_BADPARAM;
    int result = SASL_OK;

    switch (propnum) {
        case SASL_SSF_EXTERNAL: {
            if (!value) return PARAMERROR(conn, kModule);
            // The value is read through the pointer as a sasl_ssf_t, so the caller must pass the
            // address of one and not the number itself.
            conn->external_ssf = *static_cast<const sasl_ssf_t *>(value);
            property_changed(conn, propnum);
            break;
        }
        case SASL_AUTH_EXTERNAL: {
            const char *id = static_cast<const char *>(value);
            char *copy = nullptr;
            // A null or empty identity makes no copy, so copy stays null and the property is
            // cleared below.
            if (id && *id && _sasl_strdup(id, &copy, nullptr) != SASL_OK)
                return MEMERROR(conn, kModule);
            mem_free(conn->external_auth_id);
            conn->external_auth_id = copy;
            break;
        }
        case SASL_DEFUSERREALM: {
            // The presence of the hook decides whether this connection can have a realm; its type
            // is not looked at.
            if (!conn->side->set_realm) {
                sasl_seterror(conn, 0, "Tried to set realm on non-server connection");
                result = SASL_BADPROT;
                break;
            }
            const char *realm = static_cast<const char *>(value);
            if (!realm || !*realm) return PARAMERROR(conn, kModule);
            char *copy = nullptr;
            unsigned len = 0;
            if (_sasl_strdup(realm, &copy, &len) != SASL_OK) return MEMERROR(conn, kModule);
            // The copy is handed over to the side together with its length and is not freed here.
            conn->side->set_realm(conn, copy, len);
            break;
        }
        case SASL_SEC_PROPS: {
            if (!value) return PARAMERROR(conn, kModule);
            const auto *props = static_cast<const sasl_security_properties_t *>(value);
            // A zero buffer size rules out a security layer, while a non-zero min_ssf asks for
            // protection, so the pair is refused and the earlier properties stay.
            if (props->maxbufsize == 0 && props->min_ssf != 0) {
                sasl_seterror(
                    conn, 0,
                    "Attempt to disable security layers (maxoutbuf == 0) with min_ssf > 0");
                result = SASL_TOOWEAK;
                break;
            }
            // A plain structure copy: whatever its pointer members refer to is not duplicated and
            // must stay valid.
            conn->props = *props;
            property_changed(conn, propnum);
            break;
        }
        case SASL_AUXPROP_STORE:
            result = velkor::auxprop_store(conn, value);
            // No configured store to write to is an answer, not a failure.
            if (result == SASL_NOMECH) return result;
            break;
        case SASL_AUXPROP_BATCH:
            result = velkor::auxprop_batch(conn, value);
            // As for a single store, this answer is returned without being kept as the
            // connection's last result.
            if (result == SASL_NOMECH) return result;
            break;
        case SASL_IPLOCALPORT:
            result = set_address(conn, true, static_cast<const char *>(value));
            break;
        case SASL_IPREMOTEPORT:
            result = set_address(conn, false, static_cast<const char *>(value));
            break;
        case SASL_CHANNEL_BINDING:
            result = set_channel_binding(conn, static_cast<const sasl_channel_binding_t *>(value));
            break;
        default:
            sasl_seterror(conn, 0, "Unknown parameter type");
            result = SASL_BADPARAM;
            break;
    }

    // Reached by the cases that break out of the switch, so their outcome, success included, is
    // kept on the connection.
    velkor::keep_result(conn, result);
    return result;
}

// What the results read as while a connection has none.
const sasl_out_params_t velkor::kNoResults = {};

extern "C" int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue) noexcept {
    if (!conn) return SASL_BADPARAM;
    if (!pvalue) return PARAMERROR(conn, kModule);
    int result = SASL_OK;

    switch (propnum) {
        case SASL_USERNAME:
            // A connection with no results reads as the all-zero record, so the null test covers
            // both no exchange yet and one that has set no name.
            if (!velkor::results(conn).user)
                result = SASL_NOTDONE;
            else
                *pvalue = velkor::results(conn).user;
            break;
        case SASL_AUTHUSER:
            if (!velkor::results(conn).authid)
                result = SASL_NOTDONE;
            else
                *pvalue = velkor::results(conn).authid;
            break;
        // Points into the results record in use now, so the caller should ask again after a
        // further step and not keep the pointer.
        case SASL_SSF: *pvalue = &velkor::results(conn).mech_ssf; break;
        case SASL_MAXOUTBUF: *pvalue = &velkor::results(conn).maxoutbuf; break;
        case SASL_DEFUSERREALM:
            // A side without the hook has no realm to give, which ends as SASL_BADPROT through the
            // error path below.
            if (conn->side->realm)
                *pvalue = conn->side->realm(conn);
            else
                result = SASL_BADPROT;
            break;
        case SASL_GETOPTCTX: {
            sasl_callback_ft proc = nullptr;
            void *context = nullptr;
            result = _sasl_getcallback(conn, SASL_CB_GETOPT, &proc, &context);
            // Written only on success, so the caller's pointer keeps its old value when there is
            // no such callback.
            if (result == SASL_OK) *pvalue = context;
            break;
        }
        case SASL_CALLBACK: *pvalue = conn->callbacks; break;
        case SASL_IPLOCALPORT:
            if (conn->iplocalport) {
                *pvalue = conn->iplocalport;
            } else {
                *pvalue = nullptr;
                result = SASL_NOTDONE;
            }
            break;
        case SASL_IPREMOTEPORT:
            if (conn->ipremoteport) {
                *pvalue = conn->ipremoteport;
            } else {
                *pvalue = nullptr;
                result = SASL_NOTDONE;
            }
            break;
        // With no error text stored yet the caller gets an empty string, so the result can be
        // printed without a null test.
        case SASL_PLUGERR: *pvalue = conn->error_buf ? conn->error_buf : ""; break;
        case SASL_SERVICE: *pvalue = conn->service; break;
        case SASL_SERVERFQDN: *pvalue = conn->serverFQDN; break;
        case SASL_AUTHSOURCE:
        case SASL_MECHNAME: {
            if (!conn->side->mechanism) return PARAMERROR(conn, kModule);
            const char *plugname = nullptr;
            const char *mech_name = nullptr;
            result = conn->side->mechanism(conn, &plugname, &mech_name);
            // Both properties come from one call to the side: SASL_AUTHSOURCE takes the plug-in's
            // name and SASL_MECHNAME the mechanism's.
            if (result == SASL_OK) *pvalue = propnum == SASL_AUTHSOURCE ? plugname : mech_name;
            break;
        }
        case SASL_SSF_EXTERNAL: *pvalue = &conn->external_ssf; break;
        case SASL_SEC_PROPS: *pvalue = &conn->props; break;
        // An identity that was never set gives a null pointer with SASL_OK, unlike the addresses
        // above, which answer SASL_NOTDONE.
        case SASL_AUTH_EXTERNAL: *pvalue = conn->external_auth_id; break;
        case SASL_CHANNEL_BINDING: *pvalue = conn->channel_binding; break;
        case SASL_AUXPROP_UNAVAIL: *pvalue = velkor::stores_unavailable(conn); break;
        default: return PARAMERROR(conn, kModule);
    }

    // Asking too early is an ordinary answer, so it sets the error text without logging. Other
    // failures are reported through INTERROR.
    if (result == SASL_NOTDONE) {
        sasl_seterror(conn, SASL_NOLOG, "Information that was requested is not yet available.");
        velkor::keep_result(conn, SASL_NOTDONE);
    } else if (result != SASL_OK) {
        return INTERROR(conn, kModule, result);
    }
    return result;
}

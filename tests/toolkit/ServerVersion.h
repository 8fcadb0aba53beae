#pragma once

// How the TDS test server answers the product-version query that the login repair asks.
#include <TdsTestServer.h>

inline const QString VersionQuery = "exec master..xp_msver ProductVersion";

// xp_msver's answer for one product version.
inline tdstest::Reply versionReply(const QString& version) {
    using tdstest::Column;
    return tdstest::Reply::rows({{"Index", Column::Int},
                                 {"Name", Column::NVarChar},
                                 {"Internal_Value", Column::Int},
                                 {"Character_Value", Column::NVarChar}},
                                {{2, "ProductVersion", 0, version}});
}

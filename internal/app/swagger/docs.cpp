/*
 * Builds the service's API document record during static initialisation, enters it in the registry
 * and renders it to JSON on request. A lookup by name leads to ReadDoc, which turns the record's
 * fields into JSON text and hands them to FillTemplate together with the template. The template's
 * raw literals keep \n and \" as typed, so they reach the document as JSON escapes. A new place in
 * the template needs a matching entry in ReadDoc.
 */
#include "internal/app/swagger/docs.h"

#include "service/json/json.h"
#include "service/json/writer.h"
#include "service/web/apidoc/template.h"

namespace app::swagger {
namespace {

// Four blanks per level; the operation's description explains the query format in Chinese, as
// the callers of the platform read it.
constexpr char kTemplate[] =
    R"json({
    "schemes": {{ .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": {{ .Description }},
        "title": {{ .Title }},
        "version": {{ .Version }},
        "contact": {
            "name": "nimbrel maintainers",
            "email": "nimbrel@example.org"
        }
    },
    "host": {{ .Host }},
    "basePath": {{ .BasePath }},
    "paths": {
        "/node": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "description": ")json"
    R"(查询格式与 MongoDB 的查询格式一致：所有条件都写在 filter 中，不允许其他特殊参数。\n)"
    R"(参数 query 是一个 JSON 对象，例如：\n)"
    R"({\"limit\": 10, \"skip\": 0, \"sort\": {\"name\": 1}, \"filter\": {\"type\": \"pump\", )"
    R"(\"name\": {\"$regex\": \"pump\"}}, \"project\": {\"name\": 1, \"attrs.model\": 1}, )"
    R"(\"withCount\": true}\n)"
    R"(各键的含义：\n)"
    R"(limit：最多返回的条数\n)"
    R"(skip：跳过的条数\n)"
    R"(sort：排序，字段名对应 1（升序）或 -1（降序），如 {\"name\": 1}\n)"
    R"(filter：查询条件，可以是：\n)"
    R"(\t字段相等：{\"type\": \"pump\"}\n)"
    R"(\t模糊查询用 \"$regex\"：{\"name\": {\"$regex\": \"pump\"}}\n)"
    R"(\t嵌套字段用点号连接：{\"attrs.model\": \"X1\"}\n)"
    R"(\t外键字段在字段名后加 \"Id\"：{\"modelId\": \"5f1b2c3d4e5f6a7b8c9d0e1f\"}\n)"
    R"(\t逻辑组合用 \"$or\"，比较用 \"$gt\"、\"$lt\"、\"$gte\"：)"
    R"({\"$or\": [{\"level\": {\"$gt\": 3}}, {\"level\": {\"$lt\": 1}}], )"
    R"(\"createTime\": {\"$gte\": \"2024-01-01\"}}\n)"
    R"(project：要返回的字段，可以是嵌套字段，如 {\"name\": 1, \"attrs.model\": 1}\n)"
    R"(withCount：为 true 时，响应头 count 给出符合条件的总条数)"
    R"json(",
                "tags": [
                    "资产管理"
                ],
                "summary": "根据过滤器查询资产数据",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "查询值",
                        "name": "query",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "查询结果",
                        "schema": {
                            "type": "array",
                            "items": {
                                "$ref": "#/definitions/entity.Node"
                            }
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "entity.Node": {
            "type": "object",
            "properties": {
                "id": {
                    "type": "string"
                },
                "name": {
                    "type": "string"
                }
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})json";

// The result includes the surrounding quotes as well as the escapes, which is why the places in
// the template stand without quotes: a "title" becomes "a \"title\"".
std::string Quoted(std::string_view text) {
  std::string out;
  svc::json::AppendQuoted(out, text);
  return out;
}

}  // namespace

// The lambda runs once, so the record can be filled field by field and still be const. It can rely
// on kTemplate, which is constexpr and needs no run-time initialisation.
const Info SwaggerInfo = [] {
  Info info;
  info.Version = "";
  info.Host = "";
  // Joined with the template's path "/node" this gives /core/node, so the prefix has to stay in
  // step with the registered route.
  info.BasePath = "/core";
  info.Schemes = {"http", "https"};
  info.Title = "定时转换名称";
  info.Description = "云平台定时转换名称接口文档";
  info.InfoInstanceName = "swagger";
  info.SwaggerTemplate = kTemplate;
  // In kTemplate "{{" occurs only at the six places, while "}}" also closes nested objects in the
  // description's examples, as in {"name": {"$regex": "pump"}}.
  info.LeftDelim = "{{";
  info.RightDelim = "}}";
  return info;
}();

namespace {

// Entered in the registry when the process starts (after the record above, defined first in this
// file), before the entry runs; nothing else can hold the name yet.
const bool kRegistered =
    svc::apidoc::Register(SwaggerInfo.InfoInstanceName, SwaggerInfo) == nullptr;

}  // namespace

// Reads this object's fields alone, so a changed copy of SwaggerInfo renders its own values and
// leaves the registered record as it was.
svc::errors::Result<std::string> Info::ReadDoc() const {
  svc::json::Encoded schemes = svc::json::Marshal(Schemes);
  // An encoding error goes back to the caller before any of the template is filled in.
  if (!schemes) return schemes.error();
  // The names are those in the template without the leading dot. Schemes is already JSON and skips
  // Quoted, which would turn the array into one string.
  return svc::apidoc::FillTemplate(SwaggerTemplate, LeftDelim, RightDelim,
                                   {{"Version", Quoted(Version)},
                                    {"Host", Quoted(Host)},
                                    {"BasePath", Quoted(BasePath)},
                                    {"Schemes", std::move(schemes).value()},
                                    {"Title", Quoted(Title)},
                                    {"Description", Quoted(Description)}});
}

}  // namespace app::swagger

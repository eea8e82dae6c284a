#pragma once
// The project service: projects, their environments and members, each seen through the scope of
// the signed-in account. A project out of the scope answers "项目不存在", the same whether it
// exists or not.
#include <cstdint>
#include <vector>

#include "base/model/model.hpp"
#include "server/project/project.hpp"
#include "server/project/project_env.hpp"
#include "server/project/project_member.hpp"
#include "server/project/project_scope.hpp"
#include "server/project/project_store.hpp"
#include "server/project/project_vo.hpp"
#include "server/sys/account_service.hpp"

namespace server::project {

inline constexpr std::string_view kNoProject = "项目不存在";

class ProjectService {
 public:
  // The store and the accounts (members name existing accounts) must outlive the service.
  ProjectService(ProjectStore& store, sys::AccountService& accounts) : store_(store), accounts_(accounts) {}

  // The projects the account is a member of, newest project first.
  AccountProjects OwnProjects(std::uint64_t accountId);
  // The projects of the scope matching the condition's non-empty fields, paged.
  base::model::PageResult<Project> Page(const ProjectScope& scope, const Project& condition,
                                        const base::model::PageParam& page, std::vector<Project>& list);
  // Whether the scope covers the project: always for "project:all" (no query, the project need
  // not exist), else when the account is a member of it (one indexed lookup). Project 0 is no
  // member's.
  bool Covers(const ProjectScope& scope, std::uint64_t projectId);

  // A stored project (non-zero id, in the scope) keeps its name: only its other non-empty fields
  // are written. A new one is inserted ("该项目已存在" when its name is taken) and, without
  // project:all, its creator becomes its first member, else it would not see what it just made.
  void Save(const ProjectScope& scope, Project& project, const base::model::LoginAccount& by);

  // The environments of a project of the scope, newest first; none for another project.
  std::vector<ProjectEnv> Envs(const ProjectScope& scope, std::uint64_t projectId);
  // Always an insert into a project of the scope; the database assigns the id.
  void AddEnv(const ProjectScope& scope, ProjectEnv& env, const base::model::LoginAccount& by);

  // A page of the members of a project of the scope; an empty page for another project.
  base::model::PageResult<ProjectMember> Members(const ProjectScope& scope, std::uint64_t projectId,
                                                 const base::model::PageParam& page, std::vector<ProjectMember>& list);
  // Adds an existing account ("账号不存在") to a project of the scope, once ("该成员已存在"); the
  // member carries the account's user name. Else an account could join any project, and see it.
  void AddMember(const ProjectScope& scope, ProjectMember& member, const base::model::LoginAccount& by);
  void RemoveMember(const ProjectScope& scope, std::uint64_t projectId, std::uint64_t accountId);

 private:
  void CheckCovers(const ProjectScope& scope, std::uint64_t projectId);
  // Inserts the member unless its account already is a member of its project.
  void InsertMember(ProjectMember& member);

  ProjectStore& store_;
  sys::AccountService& accounts_;
};

}  // namespace server::project

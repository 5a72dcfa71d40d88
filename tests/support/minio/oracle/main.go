// minio-oracle: a test peer for qv's MinIO administration client.
//
//	minio-oracle encrypt PASSWORD            stdin plaintext -> stdout ciphertext (the admin SDK's EncryptData)
//	minio-oracle decrypt PASSWORD            stdin ciphertext -> stdout plaintext (the admin SDK's DecryptData)
//	minio-oracle serve ADDR USER PASSWORD [S3ADDR]
//
// serve answers the administration calls qv makes (add-user, remove-user, add-canned-policy,
// remove-canned-policy, the builtin policy attach and the older set-user-or-group-policy) as the
// MinIO server does: every request must carry a valid Signature V4 made with the root
// credentials, encrypted bodies are opened with the SDK's own DecryptData, and errors are
// MinIO's JSON error documents. Any other path is forwarded unchanged (Host header included, so
// signatures stay valid) to the S3 server at S3ADDR, so one endpoint plays a whole MinIO.
// The first line on stdout is "LISTENING host:port".
//
// Test hooks, unsigned: GET /oracle/state, POST /oracle/reset.
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/minio/madmin-go"
)

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	switch os.Args[1] {
	case "encrypt", "decrypt":
		if len(os.Args) != 3 {
			usage()
		}
		in, err := io.ReadAll(os.Stdin)
		if err != nil {
			fatal(err)
		}
		var out []byte
		if os.Args[1] == "encrypt" {
			out, err = madmin.EncryptData(os.Args[2], in)
		} else {
			out, err = madmin.DecryptData(os.Args[2], bytes.NewReader(in))
		}
		if err != nil {
			fatal(err)
		}
		os.Stdout.Write(out)
	case "serve":
		if len(os.Args) != 5 && len(os.Args) != 6 {
			usage()
		}
		s := &server{user: os.Args[3], password: os.Args[4]}
		s.reset()
		if len(os.Args) == 6 {
			s.s3 = &httputil.ReverseProxy{Director: func(r *http.Request) {
				r.URL.Scheme = "http"
				r.URL.Host = os.Args[5]
			}}
		}
		ln, err := net.Listen("tcp", os.Args[2])
		if err != nil {
			fatal(err)
		}
		fmt.Printf("LISTENING %s\n", ln.Addr().String())
		os.Stdout.Sync()
		fatal(http.Serve(ln, s))
	default:
		usage()
	}
}

func usage() {
	fmt.Fprintln(os.Stderr, "usage: minio-oracle encrypt|decrypt PASSWORD | serve ADDR USER PASSWORD [S3ADDR]")
	os.Exit(2)
}

func fatal(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

type user struct {
	SecretKey string   `json:"secretKey"`
	Status    string   `json:"status"`
	Policies  []string `json:"policies"`
}

type logEntry struct {
	Method string `json:"method"`
	Path   string `json:"path"`
	Query  string `json:"query"`
	Status int    `json:"status"`
	Code   string `json:"code,omitempty"`
	Body   string `json:"body,omitempty"`
}

type server struct {
	user, password string
	s3             *httputil.ReverseProxy

	mu       sync.Mutex
	users    map[string]*user
	policies map[string]string
	requests []logEntry
}

func (s *server) reset() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.users = map[string]*user{}
	s.policies = map[string]string{}
	s.requests = []logEntry{}
}

type apiError struct {
	status  int
	code    string
	message string
}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	switch {
	case r.URL.Path == "/oracle/state" && r.Method == http.MethodGet:
		s.mu.Lock()
		doc, _ := json.Marshal(map[string]interface{}{"users": s.users, "policies": s.policies, "requests": s.requests})
		s.mu.Unlock()
		w.Header().Set("Content-Type", "application/json")
		w.Write(doc)
		return
	case r.URL.Path == "/oracle/reset" && r.Method == http.MethodPost:
		s.reset()
		w.WriteHeader(http.StatusNoContent)
		return
	case !strings.HasPrefix(r.URL.Path, "/minio/admin/"):
		if s.s3 == nil {
			http.Error(w, "no S3 API here", http.StatusBadRequest)
			return
		}
		s.s3.ServeHTTP(w, r)
		return
	}

	body, err := io.ReadAll(r.Body)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	entry := logEntry{Method: r.Method, Path: r.URL.Path, Query: r.URL.RawQuery}
	var reply []byte
	aerr := s.verify(r, body)
	if aerr == nil {
		s.mu.Lock()
		reply, aerr = s.dispatch(r, body, &entry)
		s.mu.Unlock()
	}
	if aerr != nil {
		entry.Status, entry.Code = aerr.status, aerr.code
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(aerr.status)
		doc, _ := json.Marshal(struct {
			Code, Message, Resource, RequestId, HostId string
		}{aerr.code, aerr.message, r.URL.Path, "1800000000000000", strings.Repeat("0", 64)})
		w.Write(doc)
	} else {
		entry.Status = http.StatusOK
		if reply != nil {
			w.Header().Set("Content-Type", "application/json")
		}
		w.WriteHeader(http.StatusOK)
		w.Write(reply)
	}
	s.mu.Lock()
	s.requests = append(s.requests, entry)
	s.mu.Unlock()
}

// verify checks the request's Signature V4 with an implementation of its own, so that it
// shares no code with the client under test.
func (s *server) verify(r *http.Request, body []byte) *apiError {
	denied := &apiError{403, "AccessDenied", "Access Denied."}
	auth := r.Header.Get("Authorization")
	if !strings.HasPrefix(auth, "AWS4-HMAC-SHA256 ") {
		return denied
	}
	payload := r.Header.Get("X-Amz-Content-Sha256")
	if payload == "" {
		return denied
	}
	if payload != "UNSIGNED-PAYLOAD" {
		sum := sha256.Sum256(body)
		if payload != hex.EncodeToString(sum[:]) {
			return &apiError{400, "XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."}
		}
	}
	parts := map[string]string{}
	for _, p := range strings.Split(strings.TrimPrefix(auth, "AWS4-HMAC-SHA256 "), ", ") {
		kv := strings.SplitN(p, "=", 2)
		if len(kv) != 2 {
			return &apiError{400, "AuthorizationHeaderMalformed", "The authorization header is malformed."}
		}
		parts[kv[0]] = kv[1]
	}
	cred := strings.Split(parts["Credential"], "/")
	if len(cred) != 5 || cred[3] != "s3" || cred[4] != "aws4_request" {
		return &apiError{400, "AuthorizationHeaderMalformed", "The authorization header is malformed."}
	}
	if cred[0] != s.user {
		return &apiError{403, "InvalidAccessKeyId", "The Access Key Id you provided does not exist in our records."}
	}
	date := r.Header.Get("X-Amz-Date")
	t, err := time.Parse("20060102T150405Z", date)
	if err != nil || date[:8] != cred[1] {
		return &apiError{400, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header"}
	}
	if d := time.Since(t); d > 15*time.Minute || d < -15*time.Minute {
		return &apiError{403, "RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."}
	}
	signed := strings.Split(parts["SignedHeaders"], ";")
	hasHost := false
	var canonHeaders strings.Builder
	for _, name := range signed {
		var value string
		if name == "host" {
			hasHost = true
			value = r.Host
		} else {
			vals := r.Header.Values(name)
			if len(vals) == 0 {
				return &apiError{400, "AccessDenied", "There were headers present in the request which were not signed"}
			}
			value = strings.Join(vals, ",")
		}
		canonHeaders.WriteString(name + ":" + strings.Join(strings.Fields(value), " ") + "\n")
	}
	if !hasHost {
		return &apiError{400, "AccessDenied", "There were headers present in the request which were not signed"}
	}
	canonical := strings.Join([]string{r.Method, encode(r.URL.Path, true), canonicalQuery(r.URL.Query()),
		canonHeaders.String(), parts["SignedHeaders"], payload}, "\n")
	sum := sha256.Sum256([]byte(canonical))
	scope := strings.Join(cred[1:], "/")
	toSign := "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + hex.EncodeToString(sum[:])
	key := mac([]byte("AWS4"+s.password), cred[1])
	for _, part := range cred[2:] {
		key = mac(key, part)
	}
	if !hmac.Equal([]byte(hex.EncodeToString(mac(key, toSign))), []byte(parts["Signature"])) {
		return &apiError{403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided. Check your key and signing method."}
	}
	return nil
}

func mac(key []byte, data string) []byte {
	h := hmac.New(sha256.New, key)
	h.Write([]byte(data))
	return h.Sum(nil)
}

func encode(s string, keepSlash bool) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && keepSlash) {
			b.WriteByte(c)
		} else {
			fmt.Fprintf(&b, "%%%02X", c)
		}
	}
	return b.String()
}

func canonicalQuery(q url.Values) string {
	var pairs []string
	for k, vs := range q {
		for _, v := range vs {
			pairs = append(pairs, encode(k, false)+"="+encode(v, false))
		}
	}
	sort.Strings(pairs)
	return strings.Join(pairs, "&")
}

var builtin = map[string]bool{"consoleAdmin": true, "diagnostics": true, "readonly": true, "readwrite": true, "writeonly": true}

func (s *server) dispatch(r *http.Request, body []byte, entry *logEntry) ([]byte, *apiError) {
	q := r.URL.Query()
	route := r.Method + " " + strings.TrimPrefix(r.URL.Path, "/minio/admin/v3")
	noRoute := &apiError{426, "XMinioAdminVersionMismatch", "This 'admin' API is not supported by server in 'mode-server-xl'"}
	if !strings.HasPrefix(r.URL.Path, "/minio/admin/v3/") {
		return nil, noRoute
	}
	switch route {
	case "PUT /add-user":
		ak, ok := q["accessKey"]
		if !ok {
			return nil, noRoute
		}
		if ak[0] == s.user {
			return nil, &apiError{403, "XMinioInvalidIAMCredentials", "Credential is not allowed to be same as admin access key"}
		}
		plain, err := madmin.DecryptData(s.password, bytes.NewReader(body))
		if err != nil {
			return nil, &apiError{400, "XMinioAdminConfigBadJSON", "JSON configuration provided is of incorrect format"}
		}
		entry.Body = string(plain)
		var req struct {
			SecretKey string `json:"secretKey"`
			Status    string `json:"status"`
		}
		if json.Unmarshal(plain, &req) != nil {
			return nil, &apiError{400, "XMinioAdminConfigBadJSON", "JSON configuration provided is of incorrect format"}
		}
		if len(ak[0]) < 3 || strings.ContainsAny(ak[0], "=,") {
			return nil, &apiError{400, "XMinioAdminInvalidAccessKey", "The access key is invalid."}
		}
		if len(req.SecretKey) < 8 {
			return nil, &apiError{400, "XMinioAdminInvalidSecretKey", "The secret key is invalid."}
		}
		status := "disabled"
		if req.Status == "enabled" || req.Status == "on" {
			status = "enabled"
		}
		u := s.users[ak[0]]
		if u == nil {
			u = &user{Policies: []string{}}
			s.users[ak[0]] = u
		}
		u.SecretKey, u.Status = req.SecretKey, status
		return nil, nil
	case "GET /list-users":
		// As MinIO answers it: every stored user by access key, without secrets, encrypted under
		// the root password.
		type info struct {
			PolicyName string `json:"policyName,omitempty"`
			Status     string `json:"status"`
		}
		list := map[string]info{}
		for ak, u := range s.users {
			list[ak] = info{strings.Join(u.Policies, ","), u.Status}
		}
		plain, _ := json.Marshal(list)
		enc, err := madmin.EncryptData(s.password, plain)
		if err != nil {
			return nil, &apiError{500, "InternalError", err.Error()}
		}
		return enc, nil
	case "DELETE /remove-user":
		ak, ok := q["accessKey"]
		if !ok {
			return nil, noRoute
		}
		if s.users[ak[0]] == nil {
			return nil, &apiError{404, "XMinioAdminNoSuchUser", "The specified user does not exist."}
		}
		delete(s.users, ak[0])
		return nil, nil
	case "PUT /add-canned-policy":
		name, ok := q["name"]
		if !ok {
			return nil, noRoute
		}
		if len(body) == 0 {
			return nil, &apiError{411, "MissingContentLength", "You must provide the Content-Length HTTP header."}
		}
		entry.Body = string(body)
		var doc struct {
			Version   string
			Statement []struct {
				Effect   string
				Action   []string
				Resource []string
			}
		}
		dec := json.NewDecoder(bytes.NewReader(body))
		dec.DisallowUnknownFields()
		if err := dec.Decode(&doc); err != nil {
			return nil, &apiError{400, "XMinioMalformedIAMPolicy", err.Error()}
		}
		if doc.Version != "2012-10-17" {
			return nil, &apiError{400, "XMinioMalformedIAMPolicy", "invalid version '" + doc.Version + "'"}
		}
		for _, st := range doc.Statement {
			if (st.Effect != "Allow" && st.Effect != "Deny") || len(st.Action) == 0 {
				return nil, &apiError{400, "XMinioMalformedIAMPolicy", "invalid statement"}
			}
		}
		s.policies[name[0]] = string(body)
		return nil, nil
	case "DELETE /remove-canned-policy":
		name, ok := q["name"]
		if !ok {
			return nil, noRoute
		}
		if builtin[name[0]] {
			return nil, &apiError{500, "InternalError", "We encountered an internal error, please try again. (inbuilt policy)"}
		}
		for _, u := range s.users {
			for _, p := range u.Policies {
				if p == name[0] {
					return nil, &apiError{400, "XMinioIAMPolicyInUse", "The policy cannot be removed, as it is in use"}
				}
			}
		}
		delete(s.policies, name[0])
		return nil, nil
	case "POST /idp/builtin/policy/attach":
		if r.Header.Get("Content-Type") != "application/octet-stream" {
			return nil, &apiError{400, "BadRequest", "400 BadRequest"}
		}
		plain, err := madmin.DecryptData(s.password, bytes.NewReader(body))
		if err != nil {
			return nil, &apiError{500, "InternalError", "We encountered an internal error, please try again. (" + err.Error() + ")"}
		}
		entry.Body = string(plain)
		var req struct {
			Policies []string `json:"policies"`
			User     string   `json:"user"`
			Group    string   `json:"group"`
		}
		if err := json.Unmarshal(plain, &req); err != nil || len(req.Policies) == 0 || req.User == "" {
			return nil, &apiError{500, "InternalError", "We encountered an internal error, please try again. (bad attach request)"}
		}
		if req.User == s.user {
			return nil, &apiError{403, "XMinioIAMActionNotAllowed", "Specified IAM action is not allowed"}
		}
		u := s.users[req.User]
		if u == nil {
			return nil, &apiError{404, "XMinioAdminNoSuchUser", "The specified user does not exist."}
		}
		var added []string
		for _, p := range req.Policies {
			if _, ok := s.policies[p]; !ok && !builtin[p] {
				return nil, &apiError{404, "XMinioAdminNoSuchPolicy", "The canned policy does not exist."}
			}
			if !contains(u.Policies, p) {
				added = append(added, p)
			}
		}
		if len(added) == 0 {
			return nil, &apiError{400, "XMinioAdminPolicyChangeAlreadyApplied", "The specified policy change is already in effect."}
		}
		u.Policies = append(u.Policies, added...)
		reply, _ := json.Marshal(map[string]interface{}{"policiesAttached": added, "updatedAt": time.Now().UTC()})
		enc, err := madmin.EncryptData(s.password, reply)
		if err != nil {
			return nil, &apiError{500, "InternalError", err.Error()}
		}
		return enc, nil
	case "PUT /set-user-or-group-policy":
		name, ok1 := q["policyName"]
		who, ok2 := q["userOrGroup"]
		if !ok1 || !ok2 || q.Get("isGroup") != "false" {
			return nil, noRoute
		}
		u := s.users[who[0]]
		if u == nil {
			return nil, &apiError{404, "XMinioAdminNoSuchUser", "The specified user does not exist."}
		}
		list := []string{}
		for _, p := range strings.Split(name[0], ",") {
			if p == "" {
				continue
			}
			if _, ok := s.policies[p]; !ok && !builtin[p] {
				return nil, &apiError{404, "XMinioAdminNoSuchPolicy", "The canned policy does not exist."}
			}
			list = append(list, p)
		}
		u.Policies = list
		return nil, nil
	}
	return nil, noRoute
}

func contains(list []string, s string) bool {
	for _, x := range list {
		if x == s {
			return true
		}
	}
	return false
}
